#!/usr/bin/env bash
# lintian finds no error in the packages and no hardening missing; its other
# remarks are shown.
# Usage: package_lintian.sh <deb>...
set -euo pipefail
source "$(dirname "$0")/lib.sh"
status=0
lintian --fail-on error --display-info --pedantic "$@" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
((status == 0)) || fail "lintian reports errors (status $status)"
# Built with Debian's flags, none of the hardening remarks is left.
grep -E 'hardening-' "$work/lintian.log" && fail "lintian finds binaries without Debian's hardening"
echo "passed: no lintian errors"

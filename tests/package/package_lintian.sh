#!/usr/bin/env bash
# lintian finds no error in the package; its other remarks are shown.
# Usage: package_lintian.sh <deb>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
status=0
lintian --fail-on error --display-info --pedantic "$1" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
((status == 0)) || fail "lintian reports errors (status $status)"
echo "passed: no lintian errors"

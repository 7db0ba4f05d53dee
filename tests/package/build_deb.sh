#!/usr/bin/env bash
# Builds the Debian packages with scripts/package.sh into <build dir>; the
# <deb>s are the files it must make and print, one a line, and no other.
# Usage: build_deb.sh <scripts/package.sh> <build dir> <deb>...
set -euo pipefail
source "$(dirname "$0")/lib.sh"
package_sh=$1 build=$2
shift 2

made=$(bash "$package_sh" "$build" 2>"$work/package.log") || fail "scripts/package.sh failed"
[[ $(sort <<<"$made") == "$(printf '%s\n' "$@" | sort)" ]] || fail "scripts/package.sh made \"$made\", not $*"
for deb in "$@"; do
    [[ -f $deb ]] || fail "no $deb"
done
echo "passed: $*"

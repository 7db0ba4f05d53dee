#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh into <build dir>; <deb>
# is the file it must make and print.
# Usage: build_deb.sh <scripts/package.sh> <build dir> <deb>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
package_sh=$1 build=$2 deb=$3

made=$(bash "$package_sh" "$build" 2>"$work/package.log") || fail "scripts/package.sh failed"
[[ $made == "$deb" ]] || fail "scripts/package.sh made \"$made\", not $deb"
[[ -f $deb ]] || fail "no $deb"
echo "passed: $deb"

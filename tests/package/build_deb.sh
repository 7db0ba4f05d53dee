#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack, as the package
# target does, into the folder of <deb>; <deb> is the file it must make.
# Usage: build_deb.sh <cpack> <build dir> <deb>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cpack=$1 build=$2 deb=$3
out=$(dirname "$deb")

rm -f "$out"/*.deb
"$cpack" --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 || fail "cpack failed"
[[ -f $deb ]] || fail "cpack made no $deb: $(ls "$out")"
echo "passed: $deb"

#!/usr/bin/env bash
# The same tree gives the same package: packed again later, with every file
# of the build newer than before, the .deb has the same bytes (the files
# carry the changelog's date, not the build's time).
# Usage: package_reproducible.sh <deb> <the package's build dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$1 build=$2
[[ -f $deb ]] || fail "no $deb"
cp "$deb" "$work/first.deb"
sleep 2
find "$build" -type f ! -path '*/deb/*' -exec touch {} +
mkdir "$work/again"
env -u SOURCE_DATE_EPOCH cpack --config "$build/CPackConfig.cmake" -B "$work/again" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed"
again=("$work"/again/*.deb)
[[ -f ${again[0]} ]] || fail "cpack made no .deb"
if ! cmp -s "$work/first.deb" "${again[0]}"; then
    diff <(dpkg-deb -c "$work/first.deb") <(dpkg-deb -c "${again[0]}") >"$work/differences.log" || true
    fail "packed twice, the .deb files differ"
fi
echo "passed: the same bytes, packed twice"

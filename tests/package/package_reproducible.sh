#!/usr/bin/env bash
# The same tree gives the same package: packed again later, with every file
# of the build newer than before, the .deb has the same bytes (the files
# carry the changelog's date, not the build's time); and a copy of the tree
# at another path, built by scripts/package.sh into its own build folder,
# gives the same bytes again (no path of the tree or the build in them).
# Usage: package_reproducible.sh <deb> <the package's build dir> <source dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$1 build=$2 source_dir=$3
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

# The tree as it stands, its ignored files (build folders) left out.
copy=$work/another/path/thread-demos-copy
mkdir -p "$copy"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$copy"
else
    (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$copy"
fi
elsewhere=$(cd "$copy" && scripts/package.sh 2>"$work/package-elsewhere.log") || fail "scripts/package.sh in $copy"
if ! cmp -s "$deb" "$elsewhere"; then
    mkdir "$work/a" "$work/b"
    dpkg-deb -x "$deb" "$work/a" && dpkg-deb -x "$elsewhere" "$work/b"
    diff -r "$work/a" "$work/b" >"$work/differences.log" 2>&1 || true
    fail "built at $copy, the .deb differs from the one built at $source_dir"
fi
echo "passed: the same bytes, packed twice and built at another path"

#!/usr/bin/env bash
# The same tree gives the same packages: packed again later, with every file
# of the build newer than before, each .deb has the same bytes (the files
# carry the changelog's date, not the build's time); and a copy of the tree
# at another path, built by scripts/package.sh into its own build folder,
# gives the same bytes again (no path of the tree or the build in them).
# Usage: package_reproducible.sh <the packages' build dir> <source dir> <deb>...
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1 source_dir=$2
shift 2
debs=("$@")
mkdir "$work/first"
for deb in "${debs[@]}"; do
    [[ -f $deb ]] || fail "no $deb"
    cp "$deb" "$work/first/"
done
sleep 2
find "$build" -type f ! -path '*/deb/*' -exec touch {} +
mkdir "$work/again"
env -u SOURCE_DATE_EPOCH cpack --config "$build/CPackConfig.cmake" -B "$work/again" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed"
for deb in "${debs[@]}"; do
    name=$(basename "$deb")
    [[ -f $work/again/$name ]] || fail "cpack made no $name"
    if ! cmp -s "$work/first/$name" "$work/again/$name"; then
        diff <(dpkg-deb -c "$work/first/$name") <(dpkg-deb -c "$work/again/$name") >"$work/differences.log" || true
        fail "packed twice, $name differs"
    fi
done

# The tree as it stands, its ignored files (build folders) left out.
copy=$work/another/path/thread-demos-copy
mkdir -p "$copy"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$copy"
else
    (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$copy"
fi
# Built in the same folder of the copy as the packages were in the tree (a
# build through ccache names files relative to its folder), with an empty
# compiler cache of its own: every object compiled here, at this path.
export CCACHE_DIR=$work/ccache
relative=$(realpath -m --relative-to="$source_dir" "$build")
elsewhere=$(cd "$copy" && scripts/package.sh "$relative" 2>"$work/package-elsewhere.log") ||
    fail "scripts/package.sh in $copy"
for deb in "${debs[@]}"; do
    other=$(grep -F "/$(basename "$deb")" <<<"$elsewhere") || fail "built at $copy, no $(basename "$deb")"
    if ! cmp -s "$deb" "$other"; then
        mkdir -p "$work/a" "$work/b"
        dpkg-deb -x "$deb" "$work/a" && dpkg-deb -x "$other" "$work/b"
        diff -r "$work/a" "$work/b" >"$work/differences.log" 2>&1 || true
        fail "built at $copy, $(basename "$deb") differs from the one built at $source_dir"
    fi
done
echo "passed: the same bytes, packed twice and built at another path"

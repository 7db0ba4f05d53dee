#!/usr/bin/env bash
# Every exercise, unchanged, builds for Windows with MinGW; the fixed ones,
# run under Wine, print what they print on Linux built with the kit (their
# output does not depend on the interleaving), and end with status 0 on both.
# The faulty ones are only built: run free, one may deadlock at any time.
# Usage: exercises_windows.sh <build dir> <source dir> <mingw gcc> <wine> <exercise>...
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
build=$1 source_dir=$2 mingw=$3 wine=$4
shift 4
prefix=$work/prefix
for component in runtime development; do
    cmake --install "$build" --prefix "$prefix" --component $component >"$work/install.log" 2>&1 ||
        fail "cmake --install --component $component"
done
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name thread-demos-win32.pc)")
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir thread-demos-win32)
export WINEPREFIX=$work/wine WINEDEBUG=-all
# The prefix's wineserver outlives the programs by a few seconds and writes
# into the prefix meanwhile: it ends before the scratch folder goes.
wineserver=$(dirname "$(command -v "$wine")")/wineserver
[[ -x $wineserver ]] || wineserver=wineserver
cleanup_commands+=('"$wineserver" -k 2>/dev/null; "$wineserver" -w 2>/dev/null')
cflags=$(pkg-config --cflags thread-demos-win32) libs=$(pkg-config --libs thread-demos-win32)

for exercise in "$@"; do
    "$mingw" -std=c11 -O0 -Wall -Wextra -Werror "$source_dir/examples/$exercise/$exercise.c" \
        -o "$work/$exercise.exe" >"$work/build.log" 2>&1 || fail "building $exercise for Windows"
    program=$exercise-corrigido source=$source_dir/examples/$exercise/$exercise-corrigido.c
    cc -std=c11 -O0 -Wall -Wextra -Werror $cflags "$source" -o "$work/$program" $libs >"$work/build.log" 2>&1 ||
        fail "building $program for Linux"
    "$mingw" -std=c11 -O0 -Wall -Wextra -Werror "$source" -o "$work/$program.exe" >"$work/build.log" 2>&1 ||
        fail "building $program for Windows"
    "$work/$program" >"$work/$program.linux" || fail "$program on Linux ended with status $?"
    timeout 120 "$wine" "$work/$program.exe" 2>"$work/wine.log" | tr -d '\r' >"$work/$program.windows" ||
        fail "$program under Wine ended with status ${PIPESTATUS[0]}"
    [[ -s $work/$program.linux ]] || fail "$program printed nothing"
    cmp -s "$work/$program.linux" "$work/$program.windows" ||
        fail "$program printed \"$(cat "$work/$program.linux")\" on Linux, \"$(cat "$work/$program.windows")\" under Wine"
done
echo "passed: $* build for Windows, and their fixes print the same on Linux and under Wine"

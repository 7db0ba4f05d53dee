#!/usr/bin/env bash
# The build id does not depend on the build folder: the programs and our two
# libraries built again in another folder, with this build's type and flags,
# have this build's build ids, so that a schedule made with build/run
# replays on build/default and on every other build of the same code.
# Usage: build_id_test.sh <source dir> <this build dir>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
source_dir=$1 build_dir=$2
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
other=$work/elsewhere/another-build
cmake -S "$source_dir" -B "$other" -G Ninja -DDEMOS_BUILD_TESTS=OFF -DDEMOS_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
    -DCMAKE_C_FLAGS="$(cached CMAKE_C_FLAGS)" -DCMAKE_CXX_FLAGS="$(cached CMAKE_CXX_FLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(cached CMAKE_EXE_LINKER_FLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(cached CMAKE_SHARED_LINKER_FLAGS)" \
    -DDEMOS_WARNINGS_AS_ERRORS="$(cached DEMOS_WARNINGS_AS_ERRORS)" \
    -DDEMOS_COMPILER_CACHE="$(cached DEMOS_COMPILER_CACHE)" >"$work/configure.log" 2>&1 ||
    fail "configure in $other"
cmake --build "$other" --target Quillet Torvane >"$work/build.log" 2>&1 || fail "build in $other"
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
for file in Quillet/Quillet Torvane/Torvane platform/kernel/libthread-demos-win32.so.1 \
    platform/dialogs/libdialogs.so; do
    here=$(build_id "$build_dir/$file")
    there=$(build_id "$other/$file")
    [[ -n $here ]] || fail "$build_dir/$file has no build id"
    [[ $here == "$there" ]] || fail "$file: build id $here in $build_dir, $there in $other"
done
echo "passed: the same build ids in another build folder"

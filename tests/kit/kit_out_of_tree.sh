#!/usr/bin/env bash
# The kit as a learner uses it, away from this tree: the kernel layer, its
# headers, CMake package and pkg-config file installed to a scratch prefix;
# contador built there with find_package(ThreadDemos) and with a Makefile and
# pkg-config, its memory watched either way; the headers taken by a C11 and a
# C++17 compiler with every warning; the programs run under the controlled
# scheduler and replayed, the faulty one to its lost update, and searched by
# the installed thread-demos.
# Usage: kit_out_of_tree.sh <build dir> <source dir>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
build=$1 source_dir=$2
prefix=$work/prefix
for component in runtime development; do
    cmake --install "$build" --prefix "$prefix" --component $component >"$work/install.log" 2>&1 ||
        fail "cmake --install --component $component"
done
pc=$(find "$prefix" -name thread-demos-win32.pc)
[[ -n $pc ]] || fail "no thread-demos-win32.pc under $prefix"
library=$(find "$prefix" -name 'libthread-demos-win32.so.*' -type f)
[[ -n $library ]] || fail "no libthread-demos-win32.so.* under $prefix"
readelf -d "$library" | grep 'Library soname: \[libthread-demos-win32.so.1\]' >/dev/null ||
    fail "the library's SONAME is not libthread-demos-win32.so.1: $(readelf -d "$library" | grep SONAME)"

# The examples as a learner would have them: copied out of the tree.
cp -r "$source_dir/examples/contador" "$work/with-cmake"
cp -r "$source_dir/examples/contador" "$work/with-make"

cmake -S "$work/with-cmake" -B "$work/with-cmake/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/cmake.log" 2>&1 || fail "configuring contador with find_package"
cmake --build "$work/with-cmake/build" >"$work/cmake-build.log" 2>&1 || fail "building contador with CMake"
export PKG_CONFIG_PATH=$(dirname "$pc")
make -C "$work/with-make" CFLAGS="-std=c11 -O0 -Wall -Wextra -Werror" >"$work/make.log" 2>&1 ||
    fail "building contador with make and pkg-config"

# The headers from C11 and C++17: no C++ a C compiler sees, nothing C++17 lacks.
cat >"$work/headers.c" <<'PROGRAM'
#include <windows.h>
#include <process.h>
#include <conio.h>
static CRITICAL_SECTION secao;
static unsigned __stdcall Vazia(void* p) { (void)p; return 0; }
int main(void)
{
    InitializeCriticalSection(&secao);
    HANDLE t = (HANDLE)_beginthreadex(NULL, 0, Vazia, NULL, 0, NULL);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    DeleteCriticalSection(&secao);
    return 0;
}
PROGRAM
cp "$work/headers.c" "$work/headers.cpp"
cflags=$(pkg-config --cflags thread-demos-win32) libs=$(pkg-config --libs thread-demos-win32)
cc -std=c11 -pedantic-errors -Wall -Wextra -Werror $cflags "$work/headers.c" -o "$work/headers-c" $libs \
    >"$work/c11.log" 2>&1 || fail "the headers in C11"
c++ -std=c++17 -pedantic-errors -Wall -Wextra -Werror $cflags "$work/headers.cpp" -o "$work/headers-cpp" $libs \
    >"$work/cxx17.log" 2>&1 || fail "the headers in C++17"
# A prefix outside the loader's path, as a learner's own folder would be.
export LD_LIBRARY_PATH=$(dirname "$library")
"$work/headers-c" || fail "the C program"
"$work/headers-cpp" || fail "the C++ program"
# The layer's lines in the reader's language, from the catalogues installed
# with it under this prefix (not the configured one).
english=$(LANG=C.UTF-8 LC_ALL= LANGUAGE= THREAD_DEMOS_SCHEDULE=bogus "$work/headers-c" 2>&1 || true)
said=$(LANG=pt_BR.UTF-8 LC_ALL= LANGUAGE= THREAD_DEMOS_SCHEDULE=bogus "$work/headers-c" 2>&1 || true)
[[ $english == *"bogus: not a strategy"* ]] || fail "a bad strategy under C.UTF-8 said: $english"
[[ $said == *bogus* && $said != *"not a strategy"* ]] ||
    fail "the installed layer does not speak Portuguese under pt_BR.UTF-8: $said"

# Run by the scheduler with the library of the prefix (never the build
# tree's), and replayed to the same output.
for program in "$work/with-cmake/build/contador-corrigido" "$work/with-make/contador-corrigido"; do
    ldd "$program" | grep "libthread-demos-win32.so.1 => $prefix/" >/dev/null ||
        fail "$program does not take the library from the prefix: $(ldd "$program")"
    for seed in 1 2 3; do
        THREAD_DEMOS_SCHEDULE=random:$seed THREAD_DEMOS_SCHEDULE_OUT="$work/run.schedule" \
            "$program" >"$work/run.out" 2>"$work/run.log" || fail "$program under random:$seed"
        grep -qx 'contador = 200 (esperado 200)' "$work/run.out" || fail "$program printed $(cat "$work/run.out")"
        grep -q . "$work/run.schedule" || fail "random:$seed wrote no schedule"
        THREAD_DEMOS_SCHEDULE="replay:$work/run.schedule" "$program" >"$work/replay.out" 2>"$work/replay.log" ||
            fail "$program replaying random:$seed"
        cmp -s "$work/run.out" "$work/replay.out" || fail "the replay printed $(cat "$work/replay.out")"
    done
done
# Watched, contador's read and write of the counter are points: the first
# schedule already loses an update, and its replay loses the same. Built
# without the sanitizer's runtime either way.
for program in "$work/with-cmake/build/contador" "$work/with-make/contador"; do
    if ldd "$program" | grep libtsan >/dev/null; then fail "$program is linked with the sanitizer's runtime"; fi
    status=0
    THREAD_DEMOS_SCHEDULE=random:1 THREAD_DEMOS_SCHEDULE_OUT="$work/lost.schedule" \
        "$program" >"$work/lost.out" 2>"$work/lost.log" || status=$?
    [[ $status == 1 ]] && grep -q '^contador = [0-9]* (esperado 200)$' "$work/lost.out" ||
        fail "$program under random:1: status $status, $(cat "$work/lost.out" "$work/lost.log")"
    grep -q ' reads contador in Somador$' "$work/lost.schedule" || fail "no read of contador in the schedule"
    status=0
    THREAD_DEMOS_SCHEDULE="replay:$work/lost.schedule" "$program" >"$work/replay.out" 2>"$work/replay.log" || status=$?
    [[ $status == 1 ]] && cmp -s "$work/lost.out" "$work/replay.out" ||
        fail "the replay of the lost update: status $status, $(cat "$work/replay.out" "$work/replay.log")"
done
# The installed command, with the helpers it finds beside it: each build
# searched, the fix found sound; a find (here an output it is told to
# expect and does not get) kept with its account, and replayed.
cmake --install "$build" --prefix "$prefix" --component programs >"$work/install.log" 2>&1 ||
    fail "cmake --install --component programs"
[[ -x $prefix/bin/thread-demos ]] || fail "no bin/thread-demos under $prefix"
# Its lines' set-up and catalogue are installed beside it, out of any tree.
for locale in pt_BR.UTF-8 C; do
    status=0
    LANG=$locale LC_ALL=$locale LANGUAGE= "$prefix/bin/thread-demos" >"$work/usage.out" 2>"$work/usage.log" || status=$?
    said=$(cat "$work/usage.log")
    case $locale in pt_BR.UTF-8) expected="uso: thread-demos " ;; *) expected="usage: thread-demos " ;; esac
    [[ $status == 2 && $said == "$expected"* ]] || fail "thread-demos under $locale ended with $status: $said"
done
for program in "$work/with-cmake/build/contador-corrigido" "$work/with-make/contador-corrigido"; do
    "$prefix/bin/thread-demos" explore --strategy random --budget 20 --out "$work/found" "$program" </dev/null \
        >"$work/explore.out" 2>"$work/explore.log" || fail "thread-demos explore $program found a fault"
done
status=0
"$prefix/bin/thread-demos" explore --strategy random --budget 20 --out "$work/found" --expect-output '^contador = 0 ' \
    "$work/with-make/contador-corrigido" </dev/null >"$work/explore.out" 2>"$work/explore.log" || status=$?
[[ $status == 1 ]] || fail "thread-demos explore --expect-output ended with $status, not 1"
[[ -f $work/found/random-1.schedule && -f $work/found/random-1.html && -f $work/found/random-1.txt ]] ||
    fail "the find's files are not all there: $(ls "$work/found")"
"$prefix/bin/thread-demos" replay --schedule "$work/found/random-1.schedule" "$work/with-make/contador-corrigido" \
    >"$work/replay.out" 2>"$work/replay.log" || fail "thread-demos replay of the find"
grep -qx 'contador = 200 (esperado 200)' "$work/replay.out" || fail "the find's replay printed $(cat "$work/replay.out")"
# And the faulty one's lost update, found by the command.
status=0
"$prefix/bin/thread-demos" explore --strategy random --budget 20 --out "$work/lost" "$work/with-cmake/build/contador" \
    </dev/null >"$work/explore.out" 2>"$work/explore.log" || status=$?
[[ $status == 1 ]] || fail "thread-demos explore contador ended with $status, not 1: $(cat "$work/explore.log")"
echo "passed: the kit installed, contador built with CMake and with make, run, replayed and searched"

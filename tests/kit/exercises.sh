#!/usr/bin/env bash
# Each exercise of examples/, built as a learner builds it (C11, with the
# kit installed to a scratch prefix and pkg-config), searched under the
# controlled scheduler: random schedules from seed 1 on, one forked child
# each. The faulty version fails (a status other than 0: a wrong result it
# reports itself, or 3, the scheduler's deadlock) within <budget> schedules;
# the fixed one in none of <fixed budget>. The schedules of a seed are the
# same on every run, so the outcome is too. An exercise named <name>+memory
# is compiled with the kit's watch_memory_cflags (and linked without them):
# its accesses of shared memory are scheduling points.
# Usage: exercises.sh <build dir> <source dir> <budget> <fixed budget> <exercise>[+memory]...
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
build=$1 source_dir=$2 budget=$3 fixed_budget=$4
shift 4
prefix=$work/prefix
for component in runtime development; do
    cmake --install "$build" --prefix "$prefix" --component $component >"$work/install.log" 2>&1 ||
        fail "cmake --install --component $component"
done
pc=$(find "$prefix" -name thread-demos-win32.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir thread-demos-win32)
cflags=$(pkg-config --cflags thread-demos-win32) libs=$(pkg-config --libs thread-demos-win32)

# search <program> <schedules>: prints the statuses other than 0 as
# "<seed> <status>", one a line.
search() {
    local program=$1 count=$2 out=$work/$(basename "$1")
    THREAD_DEMOS_SCHEDULE=random:1 THREAD_DEMOS_SCHEDULE_SERIES=$count THREAD_DEMOS_SCHEDULE_OUT="$out" \
        "$program" >/dev/null 2>"$out.log" || fail "the series of $program failed: $(tail -n 3 "$out.log")"
    [[ $(wc -l <"$out.series") == "$count" ]] || fail "$program ran $(wc -l <"$out.series") of $count schedules"
    awk '$2 != 0' "$out.series"
    rm -f "$out".[0-9]*
}

# The most schedules in a row, among seeds 1 to <count>, that found nothing.
longest_miss() {
    awk -v count="$2" '{ found[$1] = 1 } END {
        for (seed = 1; seed <= count; seed++) { run = found[seed] ? 0 : run + 1; if (run > most) most = run }
        print most + 0 }' <<<"$1"
}

for row in "$@"; do
    exercise=${row%+memory} watch=
    [[ $row == *+memory ]] && watch=$(pkg-config --variable=watch_memory_cflags thread-demos-win32)
    [[ $row != *+memory || -n $watch ]] || fail "the kit's pkg-config file has no watch_memory_cflags"
    for program in "$exercise" "$exercise-corrigido"; do
        { cc -std=c11 -O0 -Wall -Wextra -Werror $cflags $watch -c "$source_dir/examples/$exercise/$program.c" \
            -o "$work/$program.o" && cc "$work/$program.o" -o "$work/$program" $libs; } \
            >"$work/build-$program.log" 2>&1 || fail "building $program: $(tail -n 5 "$work/build-$program.log")"
        if ldd "$work/$program" | grep libtsan >/dev/null; then fail "$program is linked with the sanitizer's runtime"; fi
    done
    found=$(search "$work/$exercise" "$budget")
    [[ -n $found ]] || fail "no schedule of $budget shows the fault of $row"
    echo "$row: $(wc -l <<<"$found") of $budget schedules fail, first: seed $(head -n 1 <<<"$found"); at most" \
        "$(longest_miss "$found" "$budget") in a row find nothing"
    wrong=$(search "$work/$exercise-corrigido" "$fixed_budget")
    [[ -z $wrong ]] || fail "$exercise-corrigido fails in schedules (seed status): $(head -n 5 <<<"$wrong")"
    echo "$row, fixed: none of $fixed_budget schedules fails"
done
echo "passed: $*"

#!/usr/bin/env bash
# Each exercise of examples/, built as a learner builds it (C11, with the
# kit installed to a scratch prefix and pkg-config), searched under the
# controlled scheduler: random schedules from seed 1 on, one forked child
# each. The faulty version fails (a status other than 0: a wrong result it
# reports itself, or 3, the scheduler's deadlock) within <budget> schedules;
# the fixed one in none of <fixed budget>. The schedules of a seed are the
# same on every run, so the outcome is too.
# Usage: exercises.sh <build dir> <source dir> <budget> <fixed budget> <exercise>...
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

for exercise in "$@"; do
    for program in "$exercise" "$exercise-corrigido"; do
        cc -std=c11 -O0 -Wall -Wextra -Werror $cflags "$source_dir/examples/$exercise/$program.c" \
            -o "$work/$program" $libs >"$work/build-$program.log" 2>&1 || fail "building $program"
    done
    found=$(search "$work/$exercise" "$budget")
    [[ -n $found ]] || fail "no schedule of $budget shows the fault of $exercise"
    echo "$exercise: $(wc -l <<<"$found") of $budget schedules fail, first: seed $(head -n 1 <<<"$found")"
    wrong=$(search "$work/$exercise-corrigido" "$fixed_budget")
    [[ -z $wrong ]] || fail "$exercise-corrigido fails in schedules (seed status): $(head -n 5 <<<"$wrong")"
    echo "$exercise-corrigido: none of $fixed_budget schedules fails"
done
echo "passed: $*"

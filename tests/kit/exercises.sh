#!/usr/bin/env bash
# Each exercise of examples/, built as a learner builds it (C11, with the
# kit installed to a scratch prefix and pkg-config), searched with
# thread-demos explore: random schedules from seed 1 on. The faulty version
# breaks a property (a status other than 0: a wrong result it reports
# itself, or 3, the scheduler's deadlock; for leitores-escritores a writer
# kept waiting) within <budget> schedules; the fixed one in none of <fixed
# budget>. The schedules of a seed are the same on every run, so the
# outcome is too. An exercise named <name>+memory is compiled with the kit's
# watch_memory_cflags (and linked without them): its accesses of shared
# memory are scheduling points. The schedule each search finds is the one
# the exercises' tables and the README's replay lines name.
# Usage: exercises.sh <build dir> <source dir> <thread-demos> <budget> <fixed budget> <exercise>[+memory]...
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
build=$1 source_dir=$2 command=$3 budget=$4 fixed_budget=$5
shift 5
prefix=$work/prefix
for component in runtime development; do
    cmake --install "$build" --prefix "$prefix" --component $component >"$work/install.log" 2>&1 ||
        fail "cmake --install --component $component"
done
pc=$(find "$prefix" -name thread-demos-win32.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir thread-demos-win32)
cflags=$(pkg-config --cflags thread-demos-win32) libs=$(pkg-config --libs thread-demos-win32)

# The properties beyond the ones every search checks.
declare -A properties=([leitores-escritores]="--starvation 40")

# search <program> <schedules>: the status of thread-demos explore; its
# lines in <program>.log.
search() {
    local program=$1 count=$2 status=0 exercise=${1##*/}
    exercise=${exercise%-corrigido}
    # shellcheck disable=SC2086 # the properties are words
    "$command" explore --strategy random --seed 1 --budget "$count" --out "$work/found" \
        ${properties[$exercise]:-} "$program" </dev/null >"$program.log" 2>&1 || status=$?
    return "$status"
}

# told_at <exercise>: the schedule each page's exercise table says a search
# from seed 1 finds it at, one line per page.
told_at() {
    local page
    for page in "$source_dir/docs/your-own-program.md" "$source_dir/docs/pt_BR/your-own-program.md"; do
        awk -F'|' -v name="$1" '$2 ~ "^ `" name "`[ ,]" { gsub(/ /, "", $4); print $4 }' "$page"
    done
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
    status=0
    search "$work/$exercise" "$budget" || status=$?
    [[ $status == 1 ]] || fail "no schedule of $budget shows the fault of $exercise (status $status): $(tail -n 3 "$work/$exercise.log")"
    echo "$row: $(grep -m 1 ' with random:' "$work/$exercise.log")"
    found=$(cd "$work/found" && ls random-*.schedule)
    found=${found#random-} found=${found%.schedule}
    told=$(told_at "$exercise" | sort -u)
    [[ -n $told ]] || fail "the exercises' tables have no row for $exercise"
    [[ $told == "$found" ]] || fail "the tables say $exercise is found at schedule $(echo $told), the search found it at $found"
    for page in README.md LEIA-ME.md; do
        for named in $(grep -o "explore-$exercise/random-[0-9]*\.schedule" "$source_dir/$page" || true); do
            [[ $named == "explore-$exercise/random-$found.schedule" ]] ||
                fail "$page replays $named; the search finds random-$found.schedule"
        done
    done
    status=0
    search "$work/$exercise-corrigido" "$fixed_budget" || status=$?
    [[ $status == 0 ]] || fail "$exercise-corrigido (status $status): $(tail -n 4 "$work/$exercise-corrigido.log")"
    echo "$exercise-corrigido: none of $fixed_budget schedules fails"
    rm -rf "$work/found"
done
echo "passed: $*"

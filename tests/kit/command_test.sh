#!/usr/bin/env bash
# thread-demos with a small program built with the kit: the program's own
# status from run, its standard input kept in the schedule and given again
# on replay, each property of explore found and not found, a survey of its
# outcomes, and every bad call refused in one line with status 2, nothing
# left behind.
# Usage: command_test.sh <build dir> <thread-demos>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
build=$1 command=$2
prefix=$work/prefix
for component in runtime development; do
    cmake --install "$build" --prefix "$prefix" --component $component >"$work/install.log" 2>&1 ||
        fail "cmake --install --component $component"
done
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name thread-demos-win32.pc)")
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir thread-demos-win32)
export TMPDIR=$work/tmp
mkdir "$TMPDIR"

# Two threads add the number read from standard input to a total; each
# says when it has, in an order the schedule decides. The status is the
# first argument.
cat >"$work/soma.c" <<'PROGRAM'
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
static CRITICAL_SECTION secao;
static int parcela = 0, total = 0;
static unsigned __stdcall Soma(void* nome)
{
    EnterCriticalSection(&secao);
    total += parcela;
    printf("%s somou\n", (const char*)nome);
    LeaveCriticalSection(&secao);
    return 0;
}
int main(int argc, char** argv)
{
    HANDLE threads[2];
    if (scanf("%d", &parcela) != 1) parcela = 0;
    InitializeCriticalSection(&secao);
    threads[0] = (HANDLE)_beginthreadex(NULL, 0, Soma, "um", 0, NULL);
    threads[1] = (HANDLE)_beginthreadex(NULL, 0, Soma, "dois", 0, NULL);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    printf("total = %d\n", total);
    return argc > 1 ? atoi(argv[1]) : 0;
}
PROGRAM
cc -std=c11 -O0 -Wall -Wextra -Werror $(pkg-config --cflags thread-demos-win32) "$work/soma.c" -o "$work/soma" \
    $(pkg-config --libs thread-demos-win32) >"$work/build.log" 2>&1 || fail "building soma"
cp /bin/true "$work/sem-kit"
cd "$work"

# expect <status> <description> <command...>: runs it, output in $work/out.
expect() {
    local want=$1 what=$2 status=0
    shift 2
    "$@" >"$work/out" 2>"$work/err" || status=$?
    [[ $status == "$want" ]] ||
        fail "$what: status $status, not $want: $(cat "$work/out" "$work/err" | tail -n 5)"
}

# run: the program's own status, its input kept; replay: the input given again.
echo 21 | expect 7 "a run ends with the program's status" \
    "$command" run --strategy random --seed 3 --schedule-out kept.schedule ./soma 7
grep -q '^total = 42$' out || fail "the run read no input: $(cat out)"
grep -q '^= stdin ' kept.schedule || fail "the schedule does not hold the input"
cp out run.out
expect 0 "a replay" "$command" replay --schedule kept.schedule ./soma </dev/null
cmp -s out run.out || fail "the replay printed otherwise than the run: $(cat out)"
echo 21 | expect 0 "a run that keeps nothing" "$command" run --strategy random ./soma
grep -q '^total = 42$' out || fail "a run that keeps nothing did not leave its input to the program: $(cat out)"
[[ -z $(ls -A "$TMPDIR") ]] || fail "the runs left $(ls -A "$TMPDIR")"

# explore: a property per row, its status, with input and without.
while IFS='|' read -r want input options; do
    rm -rf found
    # shellcheck disable=SC2086 # the options are words
    printf '%s' "$input" | expect "$want" "explore $options with input \"$input\"" \
        "$command" explore --strategy random --budget 20 --out found $options ./soma
    if [[ $want == 1 ]]; then
        for ext in .schedule .trace.json .txt; do
            compgen -G "found/*$ext" >/dev/null || fail "explore $options kept no $ext: $(ls found)"
        done
    fi
done <<'ROWS'
0|21|--expect-output ^total.=.42$
1|21|--expect-output ^total.=.43$
0||--expect-output ^total.=.0$
1|21|--expect-exit 5
1|21|--same-output
ROWS
# A survey: one schedule of each order in which the two threads add, then done.
rm -rf found
echo 21 | expect 0 "explore --keep-each" "$command" explore --strategy random --budget 50 --out found \
    --keep-each 'ordem:^\([a-z]*\) somou' --all-kept 2 ./soma
[[ -f found/ordem-umdois.schedule && -f found/ordem-doisum.schedule && -f found/ordem-umdois.html ]] ||
    fail "explore --keep-each kept $(ls found)"

# The find replays to the output it was found with.
rm -rf found
echo 21 | expect 1 "explore --same-output" "$command" explore --strategy random --budget 20 --out found --same-output ./soma
kept=$(ls found/*.schedule)
expect 0 "the replay of a find" "$command" replay --schedule "$kept" ./soma </dev/null
grep -q '^total = 42$' out || fail "the find's replay lost its input: $(cat out)"

# Bad calls: one line on standard error, status 2, nothing left behind.
mkdir empty
cd empty
while IFS='|' read -r what arguments; do
    # shellcheck disable=SC2086 # the arguments are words
    expect 2 "$what" "$command" $arguments </dev/null
    [[ $(wc -l <"$work/err") == 1 && ! -s $work/out ]] || fail "$what: not one line: $(cat "$work/out" "$work/err")"
    [[ -z $(ls -A .) && -z $(ls -A "$TMPDIR") ]] || fail "$what left $(ls -A . "$TMPDIR")"
done <<'ROWS'
an unknown command|frob ../soma
no program|explore
a missing program|explore ../no-such-program
a program without the kit|explore ../sem-kit
an unknown option|explore --frob 1 ../soma
a bad budget|explore --budget many ../soma
an option of another command|replay --budget 3 ../soma
a replay without a schedule|replay ../soma
a survey pattern without a group|explore --keep-each ordem:somou ../soma
ROWS
echo passed

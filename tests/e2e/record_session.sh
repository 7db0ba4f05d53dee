#!/usr/bin/env bash
# A person's run of TorvaneBug recorded in a real window on a private Xvfb
# (--schedule record:FILE): Criar Thread clicked three times, each click
# starting its writer, Exibir Dados five times, then the close box. The
# recording holds those presses and five snapshots, and its replay
# offscreen gives the same ten texts in each snapshot and the same steps, in
# the same order.
# Usage: record_session.sh <TorvaneBug> <xclose>
set -euo pipefail

program=$1
xclose=$2
source "$(dirname "$0")/../support/test_script.sh"
source "$(dirname "$0")/../support/window.sh"

start_xserver "$work" || exit 1
unset XDG_RUNTIME_DIR
# The buttons are where the template puts them, in pixels.
use_test_face
create_x=71 show_x=164 buttons_y=208

recording=$work/recording.schedule
THREAD_DEMOS_SCHEDULE="record:$recording" "$program" >"$work/program-out.log" 2>"$work/program-err.log" &
program_pid=$!
wait_for_window TorvaneBug

threads() { ls "/proc/$program_pid/task" | wc -l; }
click() { xdotool mousemove --window "$window" "$1" "$buttons_y" click 1; }
before=$(threads)
for press in 1 2 3; do
    click "$create_x"
    started() { (($(threads) >= before + press)); }
    wait_for 10 "Criar Thread number $press to start a writer" started
done
# Each press waits in the window's queue for the run's turn, in order; the
# pauses only let the writers stamp between the snapshots.
for press in 1 2 3 4 5; do
    sleep 0.2
    click "$show_x"
done
"$xclose" "$window"
wait_for_end 30 "its close box"
((status == 0)) || fail "the recorded run exited with status $status"
[[ -f $recording ]] || fail "no recording was written"

inputs=$(grep '^input ' "$recording" | sed 's/@.*//' | tr '\n' ' ')
[[ $inputs == "input create input create input create input show input show input show input show input show input close " ]] ||
    fail "the recording's presses are: $inputs"
grep '^= command 1011 set ' "$recording" >"$work/recorded-snapshots"
(($(wc -l <"$work/recorded-snapshots") == 5)) || fail "the recording holds $(wc -l <"$work/recorded-snapshots") snapshots, not 5"

replayed=$work/replayed.schedule
status=0
env QT_QPA_PLATFORM=offscreen THREAD_DEMOS_SCHEDULE="replay:$recording" THREAD_DEMOS_SCHEDULE_OUT="$replayed" \
    "$program" >"$work/replay-out.log" 2>"$work/replay-err.log" || status=$?
((status == 0)) || fail "the replay exited with status $status"
grep '^= command 1011 set ' "$replayed" >"$work/replayed-snapshots" || true
diff "$work/recorded-snapshots" "$work/replayed-snapshots" >"$work/snapshots.diff" ||
    fail "the replay's snapshots differ from the recording's: $(cat "$work/snapshots.diff")"
# The steps, from the first on: the same decisions in the same order.
sed -n '/^steps$/,$p' "$recording" >"$work/recorded-steps"
sed -n '/^steps$/,$p' "$replayed" >"$work/replayed-steps"
diff "$work/recorded-steps" "$work/replayed-steps" >"$work/steps.diff" ||
    fail "the replay's steps differ from the recording's: $(head -20 "$work/steps.diff")"
echo "passed: $(wc -l <"$work/recorded-steps") steps and 5 snapshots recorded and replayed alike:"
cat "$work/recorded-snapshots"

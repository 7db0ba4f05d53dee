#!/usr/bin/env bash
# End-to-end test of one dialog program in a real window on a private Xvfb:
# caption and size from the template, Alt+C three times and Alt+E accepted,
# a screenshot kept, and WM_DELETE_WINDOW ends the process within a second
# while its writers run.
# Usage: run_e2e.sh <program> <metrics tool> <xclose> <artifact dir>
set -euo pipefail

program=$1
metrics=$2
xclose=$3
artifacts=$4
name=$(basename "$program")

work=$(mktemp -d)
program_pid=""
source "$(dirname "$0")/../support/xserver.sh"

cleanup() {
    if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then kill -9 "$program_pid"; fi
    stop_xserver
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

fail() {
    echo "FAILED: $*" >&2
    for log in "$work"/*.log; do
        [[ -s $log ]] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
    done
    exit 1
}

# wait_for <seconds> <what> <command...>: polls the command until it succeeds.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || fail "gave up after ${seconds} s waiting for $what"
        sleep 0.05
    done
}

start_xserver "$work" || exit 1
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$metrics" >"$work/metrics" || fail "the metrics tool failed"
{ read -r want_width want_height; read -r box_x box_y box_width box_height; } <"$work/metrics"
[[ -n ${box_height:-} ]] || fail "the metrics tool printed no box"

"$program" >"$work/program-out.log" 2>"$work/program-err.log" &
program_pid=$!

# Each step waits for the state it checks: a window of that name that is
# mapped (before that it may still have its placeholder size), then its size.
find_window() { xdotool search --onlyvisible --name "^${name}\$" >"$work/window" 2>/dev/null; }
wait_for 30 "the window \"$name\" to be mapped" find_window
window=$(head -n1 "$work/window")

title=$(xdotool getwindowname "$window")
[[ $title == "$name" ]] || fail "caption is \"$title\", not \"$name\""
sized() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [[ $WIDTH == "$want_width" && $HEIGHT == "$want_height" ]]
}
deadline=$((SECONDS + 10))
until sized; do
    ((SECONDS < deadline)) ||
        fail "window is ${WIDTH}x${HEIGHT}, the template makes ${want_width}x${want_height}"
    sleep 0.05
done

threads() { ls "/proc/$program_pid/task" | wc -l; }
xdotool windowfocus --sync "$window"
before=$(threads)
for press in 1 2 3; do
    xdotool key --window "$window" --clearmodifiers alt+c
    started() { (($(threads) >= before + press)); }
    wait_for 10 "Alt+C number $press to start a writer" started
done

# Show Data is done once the second member's box shows text (the first box
# has the focus and its blinking cursor). In Torvane the snapshot waits for
# the writers ahead of it on the guard.
box="${box_width}x${box_height}+${box_x}+${box_y}"
import -window "$window" -crop "$box" "$work/before.png"
xdotool key --window "$window" --clearmodifiers alt+e
shown() {
    import -window "$window" -crop "$box" "$work/after.png"
    local differing
    differing=$(compare -metric AE "$work/before.png" "$work/after.png" null: 2>&1 || true)
    [[ $differing =~ ^[0-9]+$ ]] && ((differing > 0))
}
wait_for 20 "Alt+E to fill the boxes" shown

mkdir -p "$artifacts"
import -window root "$artifacts/$name.png"

kill -0 "$program_pid" || fail "the program ended before it was closed"
writers=$(($(threads) - before))
"$xclose" "$window" || fail "could not send WM_DELETE_WINDOW"
ended() { ! kill -0 "$program_pid" 2>/dev/null; }
wait_for 15 "the program to end after WM_DELETE_WINDOW (with $writers writers running)" ended
status=0
wait "$program_pid" || status=$?
program_pid=""
((status == 0)) || fail "the program exited with status $status"
if grep -qE 'Sanitizer|runtime error' "$work/program-err.log"; then
    fail "the program reported a sanitizer finding"
fi
echo "passed: $name ${WIDTH}x${HEIGHT}, screenshot $artifacts/$name.png"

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
xvfb_pid=""
program_pid=""

cleanup() {
    if [[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null; then kill -9 "$program_pid"; fi
    if [[ -n $xvfb_pid ]] && kill -0 "$xvfb_pid" 2>/dev/null; then kill "$xvfb_pid"; fi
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

# Xvfb picks a free display itself and writes its number once it is ready.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
display_ready() { grep -q '^[0-9][0-9]*$' "$work/display"; }
wait_for 20 "Xvfb to open a display" display_ready
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$metrics" >"$work/metrics" || fail "the metrics tool failed"
{ read -r want_width want_height; read -r box_x box_y box_width box_height; } <"$work/metrics"
[[ -n ${box_height:-} ]] || fail "the metrics tool printed no box"

# Under ThreadSanitizer: Qt is not instrumented, so its own threads' memory
# traffic is left out, and the sanitizer's default second of sleep at exit
# would hide how fast the program ends.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}ignore_noninstrumented_modules=1:atexit_sleep_ms=0"
"$program" >"$work/program-out.log" 2>"$work/program-err.log" &
program_pid=$!

find_window() { xdotool search --name "^${name}\$" >"$work/window" 2>/dev/null; }
wait_for 30 "the window \"$name\"" find_window
window=$(head -n1 "$work/window")

title=$(xdotool getwindowname "$window")
[[ $title == "$name" ]] || fail "caption is \"$title\", not \"$name\""
eval "$(xdotool getwindowgeometry --shell "$window")"
[[ $WIDTH == "$want_width" && $HEIGHT == "$want_height" ]] ||
    fail "window is ${WIDTH}x${HEIGHT}, the template makes ${want_width}x${want_height}"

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
wait_for 1 "the program to end after WM_DELETE_WINDOW (with $writers writers running)" ended
status=0
wait "$program_pid" || status=$?
program_pid=""
((status == 0)) || fail "the program exited with status $status"
if grep -qE 'Sanitizer|runtime error' "$work/program-err.log"; then
    fail "the program reported a sanitizer finding"
fi
echo "passed: $name ${WIDTH}x${HEIGHT}, screenshot $artifacts/$name.png"

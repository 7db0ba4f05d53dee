#!/usr/bin/env bash
# End-to-end test of one dialog program in a real window on a private Xvfb:
# caption and size from the template, Alt+C three times and Alt+E accepted,
# a screenshot kept; 300 Alt+C typed at full speed start 300 writers and
# leave the focus on Create Thread, so Enter starts one more; WM_DELETE_WINDOW
# ends the process while its writers run, with nothing on standard error
# (no runtime folder set, as for root over ssh). Then the program is started
# twice more: its window destroyed by another client, and its X server
# ended, each end it with status 1 and a line that says why.
# Usage: run_e2e.sh <program> <xclose> <artifact dir>
set -euo pipefail

program=$1
xclose=$2
artifacts=$3
name=$(basename "$program")

source "$(dirname "$0")/../support/test_script.sh"
source "$(dirname "$0")/../support/window.sh"

start_xserver "$work" || exit 1
# No runtime folder, as for root over ssh or in a container: the toolkit's
# note about it says nothing a user can act on.
unset XDG_RUNTIME_DIR

# With the tests' face template 102 is known in pixels, as in the
# in-process tests' table: the client area, and the second member's box,
# which both programs place alike.
use_test_face
want_width=427 want_height=244
box_x=89 box_y=55 box_width=88 box_height=20

# Each step waits for the state it checks: a window of that name that is
# mapped (before that it may still have its placeholder size), then its size.
# start_program <log name>: starts the program, waits for its window; sets
# program_pid and window.
start_program() {
    "$program" >"$work/$1-out.log" 2>"$work/$1-err.log" &
    program_pid=$!
    wait_for_window "$name"
}

# expect_end <what> <status> <stderr> <stderr's log>: the program ends by
# itself with that status and exactly that on standard error.
expect_end() {
    local what=$1 want_status=$2 want_err=$3 log=$4
    wait_for_end 15 "$what"
    ((status == want_status)) || fail "after $what the program exited with status $status, not $want_status"
    [[ $(cat "$log") == "$want_err" ]] ||
        fail "after $what the program said \"$(cat "$log")\", not \"$want_err\""
}

start_program program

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

# The window alone, as the README's pictures show it.
mkdir -p "$artifacts"
import -window "$window" "$artifacts/$name.png"
[[ $(identify -format '%wx%h' "$artifacts/$name.png") == "${WIDTH}x${HEIGHT}" ]] ||
    fail "the screenshot is $(identify -format '%wx%h' "$artifacts/$name.png"), the window ${WIDTH}x${HEIGHT}"

# Typed at full speed through the X server's test extension, as a user's
# keyboard: every press one writer, none merged, none dropped.
before=$(threads)
presses=300
xdotool key --delay 0 $(for ((i = 0; i < presses; ++i)); do printf 'alt+c '; done)
deadline=$((SECONDS + 60))
until (($(threads) >= before + presses)); do
    ((SECONDS < deadline)) ||
        fail "gave up after 60 s waiting for $presses Alt+C to start as many writers: $(($(threads) - before)) started"
    sleep 0.05
done
(($(threads) == before + presses)) || fail "$presses Alt+C started $(($(threads) - before)) writers"
# The mnemonic left the focus on Create Thread: Enter presses it again
# instead of ending the dialog.
xdotool key --delay 0 Return
one_more() { (($(threads) >= before + presses + 1)); }
wait_for 10 "Enter after Alt+C to start one more writer" one_more
kill -0 "$program_pid" 2>/dev/null || fail "Enter after Alt+C ended the program"

writers=$(($(threads) - before))
"$xclose" "$window" || fail "could not send WM_DELETE_WINDOW"
expect_end "WM_DELETE_WINDOW (with $writers writers running)" 0 "" "$work/program-err.log"

start_program destroyed
xdotool windowclose "$window"
expect_end "another client destroyed its window" 1 "$name: the window was destroyed by another program" \
    "$work/destroyed-err.log"

start_program serverless
display=$DISPLAY
stop_xserver
expect_end "its X server ended" 1 "$name: lost the connection to the X server on $display" \
    "$work/serverless-err.log"

echo "passed: $name ${WIDTH}x${HEIGHT}, screenshot $artifacts/$name.png"

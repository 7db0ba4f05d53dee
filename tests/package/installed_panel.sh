#!/usr/bin/env bash
# The panel from the package unpacked into a scratch root: a stepped
# TorvaneBug of the package with two writers starts it (named by
# THREAD_DEMOS_PANEL, as the scratch root is not /) and asks its first
# choice there; closing the panel as the close box does ends the program
# with status 0 and the session written.
# Usage: installed_panel.sh <deb> <xclose>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../support/window.sh"
deb=$1 xclose=$2
unpack "$deb"
panel="$root/usr/libexec/thread-demos/thread-demos-panel"
[[ -x $panel ]] || fail "the package has no panel at /usr/libexec/thread-demos/thread-demos-panel"

start_xvfb
mkdir -m 700 "$work/runtime" "$work/home"
env -i DISPLAY="$DISPLAY" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" THREAD_DEMOS_PANEL="$panel" \
    THREAD_DEMOS_SCHEDULE=step THREAD_DEMOS_SCHEDULE_INPUTS="create@0 create@0 show@1000" \
    THREAD_DEMOS_SCHEDULE_OUT="$work/session.schedule" \
    "$root/usr/bin/TorvaneBug" >"$work/program-out.log" 2>"$work/program-err.log" &
program_pid=$!
wait_for_window "TorvaneBug: be the scheduler"
"$xclose" "$window" || fail "could not send WM_DELETE_WINDOW to the panel"
wait_for_end 10 "its panel was closed"
((status == 0)) || fail "TorvaneBug exited with status $status after its panel was closed"
grep -q "the panel was closed" "$work/program-err.log" || fail "TorvaneBug did not say the panel was closed"
grep -q "^strategy step$" "$work/session.schedule" || fail "no session was written"
echo "passed: the panel from $panel"

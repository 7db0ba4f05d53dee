#!/usr/bin/env bash
# The panel from the packages (the programs' and the runtime's) unpacked
# into a scratch root: a stepped TorvaneBug of the package with two writers
# starts it (named by THREAD_DEMOS_PANEL, as the scratch root is not /) and
# asks its first choice there; closing the panel as the close box does ends
# the program with status 0 and the session written.
# Usage: installed_panel.sh <deb> <runtime deb> <xclose>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$1 runtime_deb=$2 xclose=$3
unpack "$deb"
unpack "$runtime_deb"
panel="$root/usr/libexec/thread-demos/thread-demos-panel"
[[ -x $panel ]] || fail "the package has no panel at /usr/libexec/thread-demos/thread-demos-panel"

start_xvfb
mkdir -m 700 "$work/runtime" "$work/home"
env -i DISPLAY="$DISPLAY" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" THREAD_DEMOS_PANEL="$panel" \
    THREAD_DEMOS_SCHEDULE=step THREAD_DEMOS_SCHEDULE_INPUTS="create@0 create@0 show@1000" \
    THREAD_DEMOS_SCHEDULE_OUT="$work/session.schedule" \
    "$root/usr/bin/TorvaneBug" >"$work/program-out.log" 2>"$work/program-err.log" &
program_pid=$!
cleanup_commands+=('kill -0 "$program_pid" 2>/dev/null && kill -9 "$program_pid"')

find_panel() {
    kill -0 "$program_pid" 2>/dev/null || fail "TorvaneBug ended before its panel showed"
    xdotool search --onlyvisible --name "^TorvaneBug: be the scheduler\$" >"$work/window" 2>/dev/null
}
wait_for 30 "the panel's window to be mapped" find_panel
"$xclose" "$(head -n1 "$work/window")" || fail "could not send WM_DELETE_WINDOW to the panel"
ended() { ! kill -0 "$program_pid" 2>/dev/null; }
wait_for 10 "TorvaneBug to end after its panel was closed" ended
status=0
wait "$program_pid" || status=$?
((status == 0)) || fail "TorvaneBug exited with status $status after its panel was closed"
grep -q "the panel was closed" "$work/program-err.log" || fail "TorvaneBug did not say the panel was closed"
grep -q "^strategy step$" "$work/session.schedule" || fail "no session was written"
echo "passed: the panel from $panel"

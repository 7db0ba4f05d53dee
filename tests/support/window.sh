# Shared by the test scripts that drive a program's window, to be sourced by
# bash after test_script.sh: the program's process ($program_pid) killed at
# the end if it still runs, its window found, its end awaited.

program_pid=""
cleanup_commands+=('[[ -n $program_pid ]] && kill -0 "$program_pid" 2>/dev/null && kill -9 "$program_pid"')

# use_test_face: the tests' one face, DejaVu Sans, with which a template's
# controls are known in pixels (base units 7 x 13).
use_test_face() {
    export FONTCONFIG_FILE
    FONTCONFIG_FILE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/platform/dialogs/testing/fonts.conf"
}

# wait_for_window <title>: waits until a window of exactly that title is
# mapped, failing at once if the program ends first; sets window.
wait_for_window() {
    local title=$1
    window_shown() {
        kill -0 "$program_pid" 2>/dev/null || fail "the program ended before its window \"$title\" showed"
        xdotool search --onlyvisible --name "^${title}\$" >"$work/window" 2>/dev/null
    }
    wait_for 30 "the window \"$title\" to be mapped" window_shown
    window=$(head -n1 "$work/window")
}

# wait_for_end <seconds> <what ended it>: waits for the program to end and
# reaps it; its status in $status.
wait_for_end() {
    program_ended() { ! kill -0 "$program_pid" 2>/dev/null; }
    wait_for "$1" "the program to end after $2" program_ended
    status=0
    wait "$program_pid" || status=$?
    program_pid=""
}

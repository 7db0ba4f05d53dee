#!/usr/bin/env bash
# Without a display to open, or without the platform plugin asked for, the
# program says why in one line and exits with status 1: no toolkit abort, no
# core dump.
# Usage: no_display.sh <program>
set -uo pipefail

program=$1
name=$(basename "$program")
failed=0

# expect_line <expected line, a pattern where it holds *> <env arguments...>
expect_line() {
    local want=$1
    shift
    local output status
    output=$(env "$@" "$program" 2>&1 >/dev/null)
    status=$?
    # shellcheck disable=SC2053 # the expected line is a pattern
    [[ $output == $want && $output != *$'\n'* ]] || status=mismatch
    if [[ $status != 1 ]]; then
        echo "FAILED: with $*: status $status, said: $output" >&2
        failed=1
    fi
}

expect_line "$name: cannot open the display: DISPLAY is not set" -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
# A display number nothing listens on: the line names it and says why (the
# system's words, which may differ from one system to another).
expect_line "$name: cannot open the display :99999: ?*" -u QT_QPA_PLATFORM DISPLAY=:99999
# Only a Wayland display named: the X platform has no display to open.
expect_line "$name: cannot open the display: DISPLAY is not set" -u DISPLAY -u QT_QPA_PLATFORM WAYLAND_DISPLAY=none
# A platform plugin that does not exist: the line names it and the plugins
# there are, as the toolkit lists them.
expect_line "$name: cannot start the window system: no Qt platform plugin \"nosuch\" (available: *offscreen*xcb*)" \
    QT_QPA_PLATFORM=nosuch

# A controlled run that never started writes nothing: no schedule, no
# recording, nothing beside them; its one line and status 1 as above.
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
for case in "random:1 out.schedule" "record:$folder/recorded.schedule -"; do
    read -r way out <<<"$case"
    outs=()
    [[ $out != - ]] && outs=("THREAD_DEMOS_SCHEDULE_OUT=$folder/$out")
    for display in "-u DISPLAY -u WAYLAND_DISPLAY" "DISPLAY=:99999"; do
        # shellcheck disable=SC2086 # the display's arguments are words
        expect_line "$name: cannot open the display*" -u QT_QPA_PLATFORM $display THREAD_DEMOS_SCHEDULE="$way" "${outs[@]}"
        left=$(ls -A "$folder")
        if [[ -n $left ]]; then
            echo "FAILED: $way with $display left files: $left" >&2
            failed=1
            rm -rf "${folder:?}"/* "$folder"/.[!.]*
        fi
    done
done
exit $failed

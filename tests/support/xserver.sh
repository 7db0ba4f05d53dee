# A private X server for a test, to be sourced by bash:
#   start_xserver <log dir> [<screen>]
# starts Xvfb on a display it picks itself, exports DISPLAY, sets
# xserver_pid, and returns only once a client has been served on that
# display. On failure it prints why, with the server's log and the client's
# own error, and returns 1.
#
# -displayfd: the server binds its sockets and reports the number it got,
#   so servers started at the same moment never share a display (binding the
#   abstract socket is the arbiter; a display in use is skipped untouched).
# -noreset: by default the server resets when its last client leaves and
#   drops every client that connects during the reset. A test that runs one
#   program after another (a measuring tool, then the program) would lose
#   the second client to that reset whenever the reset is slow: under load,
#   or on a machine's first run, when the keymap is compiled afresh.

start_xserver() {
    local logs=$1 screen=${2:-1024x768x24}
    local display_file="$logs/xserver-display"
    : >"$display_file"
    Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "$screen" \
        3>"$display_file" 2>"$logs/xvfb.log" &
    xserver_pid=$!

    local deadline=$((SECONDS + 30))
    until grep -q '^[0-9][0-9]*$' "$display_file"; do
        if ! kill -0 "$xserver_pid" 2>/dev/null; then
            _xserver_failed "$logs" "Xvfb ended before it reported a display"
            return 1
        fi
        if ((SECONDS >= deadline)); then
            _xserver_failed "$logs" "Xvfb reported no display within 30 s"
            return 1
        fi
        sleep 0.05
    done
    export DISPLAY=":$(head -n1 "$display_file")"

    # The server has reported its display; one client served proves it
    # answers, so a program that fails later fails for a reason of its own.
    until xdpyinfo >/dev/null 2>"$logs/xdpyinfo.log"; do
        if ! kill -0 "$xserver_pid" 2>/dev/null; then
            _xserver_failed "$logs" "Xvfb on $DISPLAY ended before it answered a client"
            return 1
        fi
        if ((SECONDS >= deadline)); then
            _xserver_failed "$logs" "the X server on $DISPLAY did not answer a client within 30 s"
            return 1
        fi
        sleep 0.1
    done
    rm -f "$logs/xdpyinfo.log"
}

stop_xserver() {
    if [[ -n ${xserver_pid:-} ]] && kill -0 "$xserver_pid" 2>/dev/null; then
        kill "$xserver_pid"
        wait "$xserver_pid" 2>/dev/null || true
    fi
    xserver_pid=""
}

_xserver_failed() {
    local logs=$1 what=$2
    echo "FAILED: $what" >&2
    for log in "$logs/xvfb.log" "$logs/xdpyinfo.log"; do
        [[ -s $log ]] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
    done
    stop_xserver
}

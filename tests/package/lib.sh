# Shared by the package tests: failing with what went wrong, bounded waits,
# a scratch root with the package unpacked, and a private X server.

work=$(mktemp -d)
xvfb_pid=""
cleanup_commands=()

cleanup() {
    for command in "${cleanup_commands[@]}"; do eval "$command" || true; done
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

# unpack <deb>: the package's files in a scratch root, $work/root, as dpkg
# would install them under /.
unpack() {
    [[ -f $1 ]] || fail "no package $1"
    root="$work/root"
    mkdir -p "$root"
    dpkg-deb -x "$1" "$root" || fail "dpkg-deb -x $1"
}

# start_xvfb: an X server on a display of its own, chosen here (high numbers,
# away from the servers that pick a display themselves), and exported as
# DISPLAY once it answers. A number taken by someone else makes Xvfb stop at
# once; then another one is tried.
start_xvfb() {
    local display
    for display in $(shuf -i 400-899 -n 20); do
        [[ -e /tmp/.X$display-lock || -e /tmp/.X11-unix/X$display ]] && continue
        Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log" &
        xvfb_pid=$!
        local deadline=$((SECONDS + 20))
        while kill -0 "$xvfb_pid" 2>/dev/null && ((SECONDS < deadline)); do
            # The lock file names the server that holds the number: ours
            # answers, not one that took the number just before it.
            if xdpyinfo -display ":$display" >/dev/null 2>&1 &&
                [[ $(tr -d ' \n' <"/tmp/.X$display-lock" 2>/dev/null) == "$xvfb_pid" ]]; then
                export DISPLAY=":$display"
                return 0
            fi
            sleep 0.05
        done
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=""
    done
    fail "no Xvfb answered on any of 20 displays tried"
}

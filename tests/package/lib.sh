# Shared by the package tests: failing with what went wrong, bounded waits,
# a scratch root with the package unpacked, and a private X server.

work=$(mktemp -d)
cleanup_commands=()

cleanup() {
    for command in "${cleanup_commands[@]}"; do eval "$command" || true; done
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

# unpack <deb>: the package's files in a scratch root, $work/root, as dpkg
# would install them under /.
unpack() {
    [[ -f $1 ]] || fail "no package $1"
    root="$work/root"
    mkdir -p "$root"
    dpkg-deb -x "$1" "$root" || fail "dpkg-deb -x $1"
}

# start_xvfb: the suite's private X server (tests/support/xserver.sh),
# exported as DISPLAY once it has answered a client.
source "$(dirname "${BASH_SOURCE[0]}")/../support/xserver.sh"
start_xvfb() {
    start_xserver "$work" || exit 1
}

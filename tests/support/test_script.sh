# Shared by the suite's test scripts, to be sourced by bash: a scratch folder
# $work that goes at the end, commands to run at the end (cleanup_commands),
# failing with what went wrong and every log in $work, bounded waits, and the
# private X server of xserver.sh.

work=$(mktemp -d)
cleanup_commands=()
source "$(dirname "${BASH_SOURCE[0]}")/xserver.sh"

cleanup() {
    local command
    for command in "${cleanup_commands[@]}"; do eval "$command" || true; done
    stop_xserver
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

fail() {
    echo "FAILED: $*" >&2
    local log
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

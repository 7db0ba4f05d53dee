# Shared by the package tests: the suite's test-script support, a scratch
# root with the package unpacked, and a private X server.

source "$(dirname "${BASH_SOURCE[0]}")/../support/test_script.sh"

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
start_xvfb() {
    start_xserver "$work" || exit 1
}

#!/usr/bin/env bash
# apt would install the package here, its dependencies met by this machine's
# packages (a simulation, nothing changes), also where it is installed
# already; and dpkg installs it into a
# scratch root of its own (a dpkg database there, not this machine's) and
# removes it again, leaving nothing behind. The scratch root has no other
# packages, so there its dependencies are not looked at.
# Usage: package_dpkg.sh <deb>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")

# simulate_install <log> [apt option...]: --reinstall, so that the same
# package already installed here is still resolved and not just "already
# the newest version".
simulate_install() {
    local log=$1
    shift
    apt-get --simulate --quiet "$@" --reinstall install "$deb" >"$log" 2>&1 || fail "apt-get --simulate install"
    grep -qE '^Inst thread-demos ' "$log" || fail "apt would not install thread-demos"
    grep -qE ' [1-9][0-9]* to remove' "$log" && fail "apt would remove packages to install it"
    return 0
}
simulate_install "$work/apt.log"
# And as on a machine where this very package is installed already: a
# status file of this machine's packages and it.
status=$work/status
{ cat /var/lib/dpkg/status; echo; dpkg-deb -f "$deb" | sed '/^Package:/a Status: install ok installed'; echo; } >"$status"
simulate_install "$work/apt-installed.log" -o Dir::State::status="$status"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_here() { dpkg --root="$root" --force-depends --force-not-root --log=/dev/null "$@"; }
find "$root" | sort >"$work/before"

dpkg_here -i "$deb" >"$work/install.log" 2>&1 || fail "dpkg -i"
[[ -x $root/usr/bin/Torvane ]] || fail "dpkg -i installed no /usr/bin/Torvane"
dpkg_here -s thread-demos | grep -qx 'Status: install ok installed' || fail "dpkg does not list thread-demos as installed"

dpkg_here --purge thread-demos >"$work/purge.log" 2>&1 || fail "dpkg --purge"
# dpkg's own records may stay; everything else must be gone.
find "$root" | sort | grep -v '^'"$root"'/var/lib/dpkg/' >"$work/after" || true
grep -v '^'"$root"'/var/lib/dpkg/' "$work/before" >"$work/before.files" || true
diff "$work/before.files" "$work/after" >"$work/left.log" || fail "files left after --purge"
echo "passed: installed and purged"

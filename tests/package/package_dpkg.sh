#!/usr/bin/env bash
# apt would install the packages here, their dependencies met by this
# machine's packages and by each other (a simulation, nothing changes), also
# where they are installed already; and dpkg installs them into a scratch
# root of its own (a dpkg database there, not this machine's) and removes
# them again, leaving nothing behind. The scratch root has no other
# packages, so there the dependencies on the system's are not looked at.
# Usage: package_dpkg.sh <deb>...
set -euo pipefail
source "$(dirname "$0")/lib.sh"
debs=()
names=()
for deb in "$@"; do
    debs+=("$(realpath "$deb")")
    names+=("$(dpkg-deb -f "$deb" Package)")
done

# simulate_install <log> [apt option...]: --reinstall, so that the same
# package already installed here is still resolved and not just "already
# the newest version".
simulate_install() {
    local log=$1
    shift
    apt-get --simulate --quiet "$@" --reinstall install "${debs[@]}" >"$log" 2>&1 || fail "apt-get --simulate install"
    local name
    for name in "${names[@]}"; do
        grep -qE "^Inst $name " "$log" || fail "apt would not install $name"
    done
    grep -qE ' [1-9][0-9]* to remove' "$log" && fail "apt would remove packages to install it"
    return 0
}
simulate_install "$work/apt.log"
# And as on a machine where this very package is installed already: a
# status file of this machine's packages and it.
status=$work/status
{
    cat /var/lib/dpkg/status
    echo
    for deb in "${debs[@]}"; do
        dpkg-deb -f "$deb" | sed '/^Package:/a Status: install ok installed'
        echo
    done
} >"$status"
simulate_install "$work/apt-installed.log" -o Dir::State::status="$status"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_here() { dpkg --root="$root" --force-depends --force-not-root --log=/dev/null "$@"; }
find "$root" | sort >"$work/before"

dpkg_here -i "${debs[@]}" >"$work/install.log" 2>&1 || fail "dpkg -i"
[[ -x $root/usr/bin/Torvane ]] || fail "dpkg -i installed no /usr/bin/Torvane"
for name in "${names[@]}"; do
    dpkg_here -s "$name" | grep -qx 'Status: install ok installed' || fail "dpkg does not list $name as installed"
done

dpkg_here --purge "${names[@]}" >"$work/purge.log" 2>&1 || fail "dpkg --purge"
# dpkg's own records may stay; everything else must be gone.
find "$root" | sort | grep -v '^'"$root"'/var/lib/dpkg/' >"$work/after" || true
grep -v '^'"$root"'/var/lib/dpkg/' "$work/before" >"$work/before.files" || true
diff "$work/before.files" "$work/after" >"$work/left.log" || fail "files left after --purge"
echo "passed: installed and purged"

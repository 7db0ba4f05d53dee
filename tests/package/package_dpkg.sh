#!/usr/bin/env bash
# apt would install the package here, its dependencies met by this machine's
# packages (a simulation, nothing changes); and dpkg installs it into a
# scratch root of its own (a dpkg database there, not this machine's) and
# removes it again, leaving nothing behind. The scratch root has no other
# packages, so there its dependencies are not looked at.
# Usage: package_dpkg.sh <deb>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")

apt-get --simulate --quiet install "$deb" >"$work/apt.log" 2>&1 || fail "apt-get --simulate install"
grep -qE '^Inst thread-demos ' "$work/apt.log" || fail "apt would not install thread-demos"
grep -qE ' [1-9][0-9]* to remove' "$work/apt.log" && fail "apt would remove packages to install it"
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

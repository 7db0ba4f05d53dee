#!/usr/bin/env bash
# Quillet from the packages (the programs' and the runtime's) unpacked into
# a scratch root, run with a clean environment (no LD_LIBRARY_PATH: its run
# path must find our library) and its input at end: every kind of line, then
# exit status 0.
# Usage: installed_quillet.sh <deb> <runtime deb> <installed_programs_test>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=$1 runtime_deb=$2 test=$3
unpack "$deb"
unpack "$runtime_deb"
# The loader's own listing first: our library must come from the scratch root.
env -i LD_TRACE_LOADED_OBJECTS=1 "$root/usr/bin/Quillet" >"$work/libraries" 2>&1 || true
grep -q "libthread-demos-win32.so.1 => $root/" "$work/libraries" ||
    fail "Quillet does not find libthread-demos-win32.so.1 in the scratch root: $(cat "$work/libraries")"
env -i DEMOS_INSTALLED_BIN="$root/usr/bin" "$test" || fail "the installed Quillet"

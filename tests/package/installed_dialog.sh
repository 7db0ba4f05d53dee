#!/usr/bin/env bash
# A dialog program from the package unpacked into a scratch root, started on
# a private X server with a clean environment (no LD_LIBRARY_PATH: its run
# path must find our libraries in the scratch root): its window shows, and a
# close as the close box sends it ends the program with status 0.
# Usage: installed_dialog.sh <deb> <program> <xclose>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../support/window.sh"
deb=$1 name=$2 xclose=$3
unpack "$deb"
program="$root/usr/bin/$name"

env -i LD_TRACE_LOADED_OBJECTS=1 "$program" >"$work/libraries" 2>&1 || true
for library in libdialogs.so libwin32kernel.so; do
    grep -q "$library => $root/" "$work/libraries" ||
        fail "$name does not find $library in the scratch root: $(cat "$work/libraries")"
done
grep -q "not found" "$work/libraries" && fail "$name misses a library: $(cat "$work/libraries")"

start_xvfb
mkdir -m 700 "$work/runtime" "$work/home"
env -i DISPLAY="$DISPLAY" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    "$program" >"$work/program-out.log" 2>"$work/program-err.log" &
program_pid=$!
wait_for_window "$name"

"$xclose" "$window" || fail "could not send WM_DELETE_WINDOW"
wait_for_end 10 WM_DELETE_WINDOW
((status == 0)) || fail "$name exited with status $status"
echo "passed: $name from $program"

#!/usr/bin/env bash
# The Windows zip where a user unpacks it: into an empty folder outside the
# build tree, with the files the text inside it promises, and each program run
# from there under Wine (Quillet with its input at end; each dialog shows its
# window and ends on close with 0). A DLL the zip lacks makes a program fail
# here, since nothing of the build tree is on Wine's search path.
# Usage: windows_zip.sh <zip> <wine> <installed_programs_test.exe>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
zip=$1 wine=$2 test=$3

[[ -f $zip ]] || fail "no zip $zip"
[[ -n ${DISPLAY:-} ]] || fail "DISPLAY is not set: the dialogs need an X server (scripts/test.sh starts one)"
unpacked="$work/unpacked"
mkdir "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
folder="$unpacked/ThreadDemos"
for file in Quillet.exe TorvaneBug.exe Torvane.exe dialogs.dll README-WINDOWS.txt; do
    [[ -f $folder/$file ]] || fail "the zip has no ThreadDemos/$file: $(ls -R "$unpacked")"
done

# Only the unpacked folder: no folder of the build tree may help the programs.
unset WINEPATH
DEMOS_INSTALLED_BIN="$(winepath -w "$folder" 2>/dev/null)" "$wine" "$test" ||
    fail "the programs from the unpacked zip"

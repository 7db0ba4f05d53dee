#!/usr/bin/env bash
# scripts/test.sh runs every step though one fails, names the failed ones at
# the end and exits 1: here in a scratch tree whose set-up, fuzzers and X
# server do nothing, with cmake, ctest and Wine's tools standing in, and
# the default preset's tests failing.
# Usage: test_sh_test.sh <scripts/test.sh>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/tools/fuzz" "$tree/tests/support" "$work/bin"
cp "$1" "$tree/scripts/test.sh"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup.sh"
printf '#!/bin/sh\necho "fuzz $*" >>"%s"\n' "$work/ran" >"$tree/tools/fuzz/run.sh"
printf 'open("%s", "a").write("schedule-fuzz\\n")\n' "$work/ran" >"$tree/tools/fuzz/schedule_fuzz.py"
printf 'start_xserver() { :; }\nstop_xserver() { :; }\n' >"$tree/tests/support/xserver.sh"
for tool in cmake ctest wineboot wineserver; do
    # Records each call; ctest --preset default fails.
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n[ "%s $*" != "ctest --preset default" ]\n' \
        "$tool" "$work/ran" "$tool" >"$work/bin/$tool"
done
chmod +x "$tree/scripts/"*.sh "$tree/tools/fuzz/run.sh" "$work/bin/"*
status=0
PATH=$work/bin:$PATH CI= bash "$tree/scripts/test.sh" >"$work/out.log" 2>&1 || status=$?
((status == 1)) || fail "test.sh with a failing default preset exits $status, not 1"
for want in "ctest --preset tsan" "ctest --preset asan" "fuzz 45" "schedule-fuzz" "ctest --preset windows"; do
    grep -qxF "$want" "$work/ran" || fail "after the default preset failed, test.sh did not run $want"
done
grep -qx 'test.sh: failed: default' "$work/out.log" || fail "test.sh does not name the failed step"
echo "passed: test.sh runs every step and names the failed one"

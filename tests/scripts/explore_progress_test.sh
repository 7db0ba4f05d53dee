#!/usr/bin/env bash
# scripts/explore.sh's progress line comes every two seconds, whatever a
# schedule costs, and once more at the end: over a search of Torvane (which
# finds nothing) there are at most elapsed/2 + 1 lines before the last,
# where a line every hundred schedules gave several a second.
# Usage: explore_progress_test.sh <scripts/explore.sh> <Torvane>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
started=$SECONDS
status=0
DEMOS_PROGRAM=$2 timeout 300 bash "$1" Torvane --strategy random --budget 600 --out "$work/out" \
    >"$work/explore.log" 2>&1 || status=$?
elapsed=$((SECONDS - started + 1))
((status == 0)) || fail "explore.sh Torvane exited with $status"
lines=$(grep -c '^thread-demos: [0-9]*/600 schedules' "$work/explore.log" || true)
grep -q '^thread-demos: 600/600 schedules, .* a second, found 0$' "$work/explore.log" || fail "no last progress line"
((lines - 1 <= elapsed / 2 + 1)) || fail "$lines progress lines in about $elapsed s, not one every two seconds"
echo "passed: $lines progress lines in about $elapsed s"

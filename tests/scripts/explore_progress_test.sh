#!/usr/bin/env bash
# scripts/explore.sh's progress line comes every two seconds, whatever a
# schedule costs, and once more at the end: over a search of Torvane (which
# finds nothing) there are at most elapsed/2 + 1 lines before the last,
# where a line every hundred schedules gave several a second.
# Usage: explore_progress_test.sh <scripts/explore.sh> <Torvane>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
# Under pt_BR the shell's clock has a decimal comma, which must not reach
# the arithmetic (where a comma is an operator): the same bounds hold there.
locales=(C.UTF-8 pt_BR.UTF-8)
for locale in "${locales[@]}"; do
    started=$SECONDS
    status=0
    LANG=$locale LC_ALL=$locale DEMOS_PROGRAM=$2 timeout 300 bash "$1" Torvane --strategy random --budget 600 \
        --out "$work/out-$locale" >"$work/explore.log" 2>&1 || status=$?
    elapsed=$((SECONDS - started + 1))
    ((status == 0)) || fail "$locale: explore.sh Torvane exited with $status"
    lines=$(grep -c '^thread-demos: [0-9]*/600 schedules' "$work/explore.log" || true)
    grep -q '^thread-demos: 600/600 schedules, [0-9][0-9.,]* a second, found 0$' "$work/explore.log" ||
        fail "$locale: no last progress line with a rate: $(tail -n 2 "$work/explore.log")"
    ((lines - 1 <= elapsed / 2 + 1)) || fail "$locale: $lines progress lines in about $elapsed s, not one every two seconds"
done
echo "passed: $lines progress lines in about $elapsed s, under ${locales[*]}"

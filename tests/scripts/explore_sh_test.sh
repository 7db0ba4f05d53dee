#!/usr/bin/env bash
# scripts/explore.sh on the built programs: it finds TorvaneBug's mixed
# snapshot and keeps a schedule that replays to it, finds none in Torvane,
# reaches Quillet's 24 end orders, and refuses bad arguments with status 2.
# Usage: explore_sh_test.sh <scripts/explore.sh> <Quillet> <TorvaneBug> <Torvane>
set -uo pipefail
explore=$1 quillet=$2 torvanebug=$3 torvane=$4
source "$(dirname "$0")/../support/test_script.sh"

# explore <program> <log> <arguments...>: its status in $status.
explore() {
    local program=$1 log=$2
    shift 2
    DEMOS_PROGRAM=$program timeout 300 bash "$explore" "$@" >"$work/$log.log" 2>&1
    status=$?
}

explore "$torvanebug" bug TorvaneBug --budget 100 --out "$work/bug"
[[ $status == 1 ]] || fail "TorvaneBug: explore exited with $status, not 1 (found)"
schedule=$(ls "$work"/bug/*.schedule 2>/dev/null | head -1)
[[ -n $schedule ]] || fail "TorvaneBug: no schedule kept"
[[ -s ${schedule%.schedule}.trace.json ]] || fail "TorvaneBug: no trace beside $schedule"
grep -q '; not all equal$' "$schedule" || fail "TorvaneBug: $schedule shows no mixed snapshot"
env QT_QPA_PLATFORM=offscreen THREAD_DEMOS_SCHEDULE="replay:$schedule" THREAD_DEMOS_SCHEDULE_OUT="$work/replayed" \
    timeout 60 "$torvanebug" >"$work/replay.log" 2>&1 || fail "TorvaneBug: the kept schedule does not replay"
cmp -s "$schedule" "$work/replayed" || fail "TorvaneBug: the replay of $schedule differs from it"
# The line that says how to replay the find works as printed, with no
# thread-demos on the PATH, as in a checkout.
again=$(sed -n 's/^thread-demos: replay it: //p' "$work/bug.log")
[[ -n $again ]] || fail "TorvaneBug: no line says how to replay the find"
env PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen timeout 60 bash -c "$again" >"$work/again-replay.log" 2>&1 ||
    fail "TorvaneBug: the printed replay line fails: $again ($(tail -n 1 "$work/again-replay.log"))"

# Again into the same folder, with a user's file under the picture's name:
# nothing is replaced, the new find goes under names of its own.
base=${schedule%.schedule}
echo "a user's picture" >"$base-2.png"
explore "$torvanebug" again TorvaneBug --budget 100 --out "$work/bug"
[[ $status == 1 ]] || fail "TorvaneBug again: explore exited with $status, not 1"
[[ $(cat "$base-2.png") == "a user's picture" ]] || fail "TorvaneBug again: the user's $base-2.png was replaced"
[[ -s $base-3.schedule && -s $base-3.trace.json ]] || fail "TorvaneBug again: the find is not beside, as ${base##*/}-3"
grep -q "wrote $base-3.schedule" "$work/again.log" || fail "TorvaneBug again: the line does not say where the find went"
cmp -s "$schedule" "$base-3.schedule" || fail "TorvaneBug again: the same seed kept another schedule"
(($(ls -A "$work/bug" | grep -c '^\.') == 0)) || fail "TorvaneBug again: hidden files left in the folder"

explore "$torvane" guarded Torvane --budget 20 --out "$work/guarded"
[[ $status == 0 ]] || fail "Torvane: explore exited with $status, not 0 (nothing found)"
grep -q "nothing found in 20 schedules" "$work/guarded.log" || fail "Torvane: no line saying nothing was found"
grep -q "20/20 schedules, .* a second, found 0" "$work/guarded.log" || fail "Torvane: no progress line"

explore "$quillet" orders Quillet --strategy random --budget 300 --out "$work/orders"
[[ $status == 0 ]] || fail "Quillet: explore exited with $status"
grep -q "Quillet: 24 outcomes in" "$work/orders.log" || fail "Quillet: not every end order reached"
# Outcomes kept are no finds: no line says "found" beside "nothing found".
! grep -q "found" "$work/orders.log" || fail "Quillet: a survey's lines speak of finds: $(grep found "$work/orders.log")"
[[ $(ls "$work"/orders/order-*.schedule | wc -l) == 24 ]] || fail "Quillet: not one schedule kept per end order"
explore "$quillet" orders2 Quillet --strategy random --budget 300 --out "$work/orders"
[[ $status == 0 ]] || fail "Quillet again: explore exited with $status"
[[ $(ls "$work"/orders/order-*-2.schedule | wc -l) == 24 ]] || fail "Quillet again: the earlier orders' files were not kept"
[[ $(grep -c "is taken: kept as" "$work/orders2.log") == 24 ]] || fail "Quillet again: no line for each file kept beside"

for bad in "Nobody" "Quillet --strategy dfs" "Quillet --budget 0" "Quillet --budget" "TorvaneBug --inputs jump@0" \
           "Quillet --inputs show@0"; do
    # shellcheck disable=SC2086
    explore "$torvanebug" bad $bad --out "$work/bad"
    [[ $status == 2 ]] || fail "explore.sh $bad exited with $status, not 2"
done
# A destination that cannot be written is refused before the search.
touch "$work/a-file"
for out in /proc/no-such-folder "$work/a-file"; do
    explore "$quillet" badout Quillet --out "$out"
    [[ $status == 2 ]] || fail "explore.sh --out $out exited with $status, not 2"
    grep -q "^explore: --out $out: " "$work/badout.log" || fail "explore.sh --out $out: no line naming it"
    ! grep -q "schedules," "$work/badout.log" || fail "explore.sh --out $out searched before it refused"
done
echo "passed: explore.sh finds TorvaneBug's race, none in Torvane, Quillet's 24 orders, replaces nothing, and refuses bad arguments"

#!/usr/bin/env bash
# Every file scripts/explore.sh and scripts/run.sh write replays with the
# command the README gives for it, in a scratch copy of the tree as a fresh
# clone has it: explore.sh's find and its trace, Quillet's end orders, and
# run.sh's --schedule-out files. A schedule of another build stops with one
# line naming the build it needs and the command that makes it. Each command
# line is first found, as it stands, in the README or its docs/ pages.
# The README's watched replay runs too, with a stand-in panel.
# Usage: readme_replays.sh <source dir>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
source_dir=$1

# has <line>: the README or a page of docs/ shows this command line (an
# indented line, trailing comment and spaces aside).
has() {
    cat "$source_dir/README.md" "$source_dir"/docs/*.md | sed -n 's/^    //p' | sed 's/ *#.*$//; s/ *$//' |
        grep -xF -- "$1" >/dev/null || fail "the README no longer shows \"$1\": update this test with it"
}
# run_line <log> <expected status> <line>: runs a shown command line as it stands.
run_line() {
    local log=$1 expected=$2 line=$3 status=0
    has "$line"
    env QT_QPA_PLATFORM=offscreen timeout 600 bash -c "$line" </dev/null >"$work/$log.out" 2>"$work/$log.log" ||
        status=$?
    [[ $status == "$expected" ]] || fail "\"$line\" exited with $status, not $expected"
}

tree=$work/tree
mkdir "$tree"
# Tracked files only: what a user made in the tree (an explore-*/ folder of
# earlier finds, their own schedules) is not in a fresh clone, and the
# commands below would find it there.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached |
        (cd "$source_dir" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$tree"
else
    (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$tree"
fi
cd "$tree"

# explore.sh's find, and its replay giving the same trace byte for byte.
run_line explore 1 "scripts/explore.sh TorvaneBug --strategy pct --budget 1000"
[[ -f explore-TorvaneBug/pct-4.schedule ]] || fail "explore.sh kept no pct-4.schedule: $(ls explore-TorvaneBug)"
# Its lines teach the README's replay, and its account shows the steps to
# the mixed snapshot, the writers' last wake-ups among them, and no output.
said=$(sed -n 's/^thread-demos: replay it: //p' "$work/explore.log")
[[ $said == "scripts/run.sh TorvaneBug --schedule replay:explore-TorvaneBug/pct-4.schedule" ]] ||
    fail "explore.sh's replay line is not the README's: $said"
account=explore-TorvaneBug/pct-4.txt
[[ $(grep -A 1 "^The program's output:" "$account" | tail -n 1) == "    (none)" ]] ||
    fail "the account does not say the program printed nothing: $(cat "$account")"
snapshot=$(grep -m 1 '; not all equal$' explore-TorvaneBug/pct-4.schedule)
[[ $(grep -A 1 -F -- "$snapshot" "$account" | sed -n 2p) == "" ]] ||
    fail "the account goes on past the snapshot that made the find: $(cat "$account")"
for writer in t2 t3; do
    last=$(sed -n '/^= command /q; p' explore-TorvaneBug/pct-4.schedule | grep " $writer returns from Sleep" | tail -n 1)
    grep -qF -- "    $last" "$account" || fail "the account leaves out $writer's last wake-up, $last"
done
run_line replay 0 "scripts/run.sh TorvaneBug --schedule replay:explore-TorvaneBug/pct-4.schedule --trace replay.json"
cmp -s replay.json explore-TorvaneBug/pct-4.trace.json || fail "the replay's trace differs from explore.sh's"
# Watched at the run's own pace, with a stand-in panel that takes each step.
THREAD_DEMOS_PANEL=$source_dir/tests/e2e/panel_relay.py PANEL_RELAY_LOG=$work/watch-panel.log \
    run_line watch 0 "scripts/run.sh TorvaneBug --schedule replay:explore-TorvaneBug/pct-4.schedule --watch --pace real"
grep -q "^< note	watching the replay of " "$work/watch-panel.log" || fail "the watched replay said nothing to its panel"

# Quillet's end orders, each replayed.
run_line orders 0 "scripts/explore.sh Quillet --strategy random --budget 300"
run_line order 0 "scripts/run.sh Quillet --schedule replay:explore-Quillet/order-3012.schedule"
[[ $(grep -o 'Thread [0-9] terminou' "$work/order.out" | head -1) == "Thread 3 terminou" ]] || fail "order-3012's replay did not end thread 3 first"
for order in explore-Quillet/order-*.schedule; do
    scripts/run.sh Quillet --schedule "replay:$order" </dev/null >/dev/null 2>"$work/each.log" ||
        fail "$order does not replay"
done

# What run.sh keeps, replayed by run.sh.
run_line q7 0 "scripts/run.sh Quillet --schedule random:7 --schedule-out q7.schedule"
run_line q7again 0 "scripts/run.sh Quillet --schedule replay:q7.schedule"
cmp -s "$work/q7.out" "$work/q7again.out" || fail "q7.schedule's replay printed other lines"
run_line bug 0 "scripts/run.sh TorvaneBug --schedule pct:4 --inputs \"create@0 create@0 show@1000\" --schedule-out bug.schedule"
run_line bugagain 0 "scripts/run.sh TorvaneBug --schedule replay:bug.schedule"

# Another build's schedule: one line, the build it needs and the command.
sed '3s/^build .*/build 0123abcd/' bug.schedule >other.schedule
status=0
scripts/run.sh TorvaneBug --schedule replay:other.schedule </dev/null >/dev/null 2>"$work/other.err" || status=$?
[[ $status == 2 ]] || fail "another build's schedule exited with $status, not 2"
said=$(grep 'schedule:' "$work/other.err" || true)
[[ -n $said && $(wc -l <<<"$said") == 1 ]] || fail "another build's schedule said not one line: $(cat "$work/other.err")"
[[ $said == *"needs build 0123abcd"* && $said == *"scripts/run.sh TorvaneBug --schedule replay:"* ]] ||
    fail "another build's schedule does not name the build and the command: $said"
echo "passed: what explore.sh and run.sh write replays with the README's commands"

#!/usr/bin/env bash
# Searches a demo's interleavings for the race: runs controlled schedules one
# after another until a property fails, then keeps the failing schedule, a
# trace of its replay, the trace's picture, the picture by steps and a page
# that replays it (<name>.html; for Quillet, the page per end order).
#
#   scripts/explore.sh <demo> [--strategy pct|random|pos] [--budget N] [--seed FIRST]
#                      [--inputs "create@0 create@0 show@1000" | --inputs <file>]
#                      [--out <folder>]
#
# It builds the demo and hands the search to scripts/thread-demos explore,
# whose lines these are. TorvaneBug and Torvane (offscreen): a snapshot whose
# ten boxes do not all show one id. Quillet: the end orders reached; one
# schedule of each is kept.
# Nothing in the folder is replaced: a name already taken gets a new one
# beside it (pct-4-2.schedule), and the lines say where each file went.
# Exit status: 0 nothing found, 1 found (the files written), 2 usage or
# set-up error (an --out that cannot be written among them, before the
# search), 4 a find whose files could not all be written, 130 interrupted
# (Ctrl+C: the search stops at once, what was found is kept).
# It builds and runs the programs scripts/run.sh builds (build/run), so
# scripts/run.sh --schedule replay:FILE replays what it keeps.
set -euo pipefail
# Lines for people follow the reader's locale, as thread-demos's do.
source "$(dirname "$0")/words.sh"
usage="$(gettext 'usage: scripts/explore.sh Quillet|TorvaneBug|Torvane [--strategy pct|random|pos] [--budget N] [--seed FIRST] [--inputs <inputs>|<file>] [--out <folder>]')"
fail() { echo "explore: $1" >&2; exit 2; }

demo="${1:-}"
case "$demo" in
  Quillet|TorvaneBug|Torvane) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
shift
strategy=pct
budget=1000
first=1
inputs="create@0 create@0 show@1000"
out="$PWD/explore-$demo"
out_shown="explore-$demo"
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 && -n $2 ]] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --strategy) strategy="$2" ;;
    --budget) budget="$2" ;;
    --seed) first="$2" ;;
    --inputs) if [[ -f $2 ]]; then inputs="$(cat "$2")"; else inputs="$2"; fi ;;
    --out) out_shown="${2%/}"; case "$2" in /*) out="$2" ;; *) out="$PWD/$2" ;; esac ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
[[ $strategy == pct || $strategy == random || $strategy == pos ]] || fail "$(eval_gettext '--strategy $strategy: give pct, random or pos')"
[[ $budget =~ ^[0-9]{1,9}$ && $budget -gt 0 ]] || fail "$(eval_gettext '--budget $budget: give a number of schedules from 1')"
[[ $first =~ ^[0-9]{1,15}$ ]] || fail "$(eval_gettext '--seed $first: give a number')"
[[ $demo != Quillet || $inputs == "create@0 create@0 show@1000" ]] ||
  fail "$(gettext '--inputs: Quillet reads no dialog inputs; give --inputs to TorvaneBug or Torvane')"

root="$(cd "$(dirname "$0")/.." && pwd)"
program="${DEMOS_PROGRAM:-}"
if [[ -z $program ]]; then
  "$root/scripts/setup.sh" run >&2
  # The build scripts/run.sh makes and starts, so what is kept here replays
  # with scripts/run.sh.
  source "$root/scripts/quiet_build.sh"
  quiet_build explore "$demo"
  program="$root/build/run/$demo/$demo"
  # A find replays with run.sh, as the README teaches, from where the user is.
  DEMOS_REPLAY_COMMAND="$(printf %q "$(dirname "$0")/run.sh") $demo --schedule replay:"
  export DEMOS_REPLAY_COMMAND DEMOS_OUT_SHOWN="$out_shown"
fi
[[ -x $program ]] || fail "$(eval_gettext '$program is not a program')"

# The destination is tried before the search, not found unwritable after it.
[[ ! -e $out || -d $out ]] || fail "$(eval_gettext '--out $out: not a folder')"
mkdir -p "$out" 2>/dev/null || fail "$(eval_gettext '--out $out: cannot make the folder')"
probe="$(mktemp -p "$out" .explore-probe.XXXXXX 2>/dev/null)" || fail "$(eval_gettext '--out $out: cannot write in the folder')"
rm -f "$probe"

# The search is thread-demos's: a mixed snapshot is one of the properties it
# checks in every program. Quillet's end orders are a survey of what the
# schedules reach: one schedule of each order, up to the 24 there are.
each=()
[[ $demo != Quillet ]] || each=(--keep-each 'order:Thread \([0-3]\) terminou' --all-kept 24)
[[ $demo == Quillet ]] || each=(--inputs "$inputs")
exec "$root/scripts/thread-demos" explore --strategy "$strategy" --budget "$budget" --seed "$first" --out "$out" \
  "${each[@]}" "$program" </dev/null

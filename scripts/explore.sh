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
# TorvaneBug and Torvane (offscreen): a snapshot whose ten boxes do not all
# show one id. Quillet: the end orders reached; one schedule of each is kept.
# Exit status: 0 nothing found, 1 found (the files written), 2 usage or
# set-up error.
set -euo pipefail
usage="usage: scripts/explore.sh Quillet|TorvaneBug|Torvane [--strategy pct|random|pos] [--budget N] [--seed FIRST] [--inputs <inputs>|<file>] [--out <folder>]"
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
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 && -n $2 ]] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --strategy) strategy="$2" ;;
    --budget) budget="$2" ;;
    --seed) first="$2" ;;
    --inputs) if [[ -f $2 ]]; then inputs="$(cat "$2")"; else inputs="$2"; fi ;;
    --out) case "$2" in /*) out="$2" ;; *) out="$PWD/$2" ;; esac ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
[[ $strategy == pct || $strategy == random || $strategy == pos ]] || fail "--strategy $strategy: give pct, random or pos"
[[ $budget =~ ^[0-9]{1,9}$ && $budget -gt 0 ]] || fail "--budget $budget: give a number of schedules from 1"
[[ $first =~ ^[0-9]{1,15}$ ]] || fail "--seed $first: give a number"

root="$(cd "$(dirname "$0")/.." && pwd)"
program="${DEMOS_PROGRAM:-}"
if [[ -z $program ]]; then
  "$root/scripts/setup.sh" run >&2
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target "$demo" >/dev/null) ||
    fail "the build of $demo failed"
  program="$root/build/default/$demo/$demo"
fi
[[ -x $program ]] || fail "$program is not a program"

# Every schedule writes two files: on a disk's file system making them costs
# more than the schedule itself, so the scratch is in memory where it can be.
scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root="${TMPDIR:-/tmp}"
scratch="$(mktemp -d -p "$scratch_root")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$out" || fail "cannot make $out"

# A chunk of schedules from one start of the program, which forks one
# child a schedule: schedule <seed>'s file is $scratch/s.<seed>, its output
# $scratch/s.<seed>.out, and "<seed> <status>" a line of $scratch/s.series.
run_chunk() {
  local from=$1 count=$2
  # Bound at the start, the program's symbols are looked up once, not again
  # in every forked schedule (and the pages that lookup writes not copied).
  local -a environment=(THREAD_DEMOS_SCHEDULE="$strategy:$from" THREAD_DEMOS_SCHEDULE_SERIES="$count"
    THREAD_DEMOS_SCHEDULE_OUT="$scratch/s" LD_BIND_NOW=1)
  [[ $demo == Quillet ]] || environment+=(QT_QPA_PLATFORM=offscreen THREAD_DEMOS_SCHEDULE_INPUTS="$inputs")
  rm -f "$scratch"/s.*
  env -u THREAD_DEMOS_TRACE "${environment[@]}" timeout 600 "$program" </dev/null >"$scratch/output" 2>&1
}

# Keeps a schedule with the trace and the picture of its replay; with
# "page", the replay page alone (Quillet's orders, up to 24 of them: the
# pictures' drawing would cost more than the search).
keep() {
  local name=$1 only=${2:-}
  cp "$scratch/schedule" "$out/$name.schedule"
  local -a environment=(THREAD_DEMOS_SCHEDULE="replay:$out/$name.schedule" THREAD_DEMOS_TRACE="$out/$name.trace.json")
  [[ $demo == Quillet ]] || environment+=(QT_QPA_PLATFORM=offscreen)
  rm -f "$out/$name.trace.json"
  if ! env "${environment[@]}" timeout 60 "$program" </dev/null >"$scratch/replay" 2>&1; then
    echo "explore: the replay of $out/$name.schedule failed:" >&2
    cat "$scratch/replay" >&2
    exit 2
  fi
  written="$out/$name.schedule and $name.trace.json"
  if [[ $only == page ]]; then
    :
  elif "$root/scripts/trace_picture.py" "$out/$name.trace.json" "$out/$name.png" \
    --title "$demo, schedule $name" >"$scratch/picture" 2>&1; then
    written="$out/$name.schedule, $name.trace.json and $name.png"
  else
    echo "explore: no picture of $name: $(tail -1 "$scratch/picture")" >&2
  fi
  # The same run by steps, as a picture and as a page that replays it.
  if [[ $only == page ]]; then
    :
  elif "$root/scripts/step_picture.py" "$out/$name.schedule" "$out/$name.trace.json" "$out/$name.steps.png" \
    --title "$demo, schedule $name, by steps" >"$scratch/picture" 2>&1; then
    written+=", $name.steps.png"
  else
    echo "explore: no picture by steps of $name: $(tail -1 "$scratch/picture")" >&2
  fi
  local clock=()
  [[ -f $out/$name.png ]] && clock=(--picture "$name.png")
  if "$root/scripts/schedule_page.py" "$out/$name.schedule" "$out/$name.trace.json" "$out/$name.html" \
    "${clock[@]}" --title "$demo, schedule $name" >"$scratch/picture" 2>&1; then
    written+=", $name.html"
  else
    echo "explore: no page of $name: $(tail -1 "$scratch/picture")" >&2
  fi
}

declare -A orders=()
found=0
done_count=0
chunk=100
started=$(date +%s.%N)
# The progress line comes every two seconds: chunks are sized to take about
# that long, and a line is held back until two seconds have passed, but
# for the last.
last_line=${EPOCHREALTIME/./}
while ((done_count < budget)); do
  chunk_started=${EPOCHREALTIME/./}
  from=$((first + done_count))
  count=$((budget - done_count < chunk ? budget - done_count : chunk))
  status=0
  run_chunk "$from" "$count" || status=$?
  if [[ $status -ne 0 || ! -f $scratch/s.series ]]; then
    echo "explore: $demo with $strategy:$from ended with status $status:" >&2
    cat "$scratch/output" >&2
    exit 2
  fi
  # What each schedule showed, read with one grep a chunk rather than a few
  # processes a schedule, which would cost more than the schedules.
  declare -A ended=() mixed=()
  if [[ $demo == Quillet ]]; then
    while read -r seed order; do ended[$seed]=$order; done < <(
      grep -H -o 'Thread [0-9] terminou' "$scratch"/s.*.out |
        awk -F: '{ f = $1; sub(/.*\/s\./, "", f); sub(/\.out$/, "", f); o[f] = o[f] substr($2, 8, 1) }
                 END { for (f in o) print f, o[f] }')
  else
    while read -r file; do mixed[${file##*/s.}]=1; done < <(grep -l '; not all equal$' "$scratch"/s.*[0-9] || true)
  fi
  while read -r seed code; do
    done_count=$((done_count + 1))
    chosen="$strategy:$seed"
    if [[ $code -ne 0 ]]; then
      echo "explore: $demo with $chosen ended with status $code:" >&2
      cat "$scratch/s.$seed.out" >&2
      [[ $code -eq 2 ]] && exit 2
      cp "$scratch/s.$seed" "$scratch/schedule"
      keep "$strategy-$seed"
      echo "explore: wrote $written" >&2
      exit 1
    fi
    if [[ $demo == Quillet ]]; then
      order=${ended[$seed]:-}
      if [[ -z ${orders[$order]:-} ]]; then
        orders[$order]=$chosen
        cp "$scratch/s.$seed" "$scratch/schedule"
        keep "order-$order" page
      fi
      found=${#orders[@]}
      ((found < 24)) || budget=$done_count # every order there is
    elif [[ -n ${mixed[$seed]:-} ]]; then
      cp "$scratch/s.$seed" "$scratch/schedule"
      keep "$strategy-$seed"
      echo "explore: $demo: a mixed snapshot with $chosen after $done_count schedules:" >&2
      grep '; not all equal$' "$scratch/schedule" | head -1 >&2
      echo "explore: wrote $written" >&2
      exit 1
    fi
    ((done_count < budget)) || break
  done <"$scratch/s.series"
  now=${EPOCHREALTIME/./}
  chunk=$((count * 2000000 / (now - chunk_started + 1)))
  ((chunk >= 1)) || chunk=1
  ((chunk <= 1000)) || chunk=1000
  if ((now - last_line >= 2000000 || done_count >= budget)); then
    last_line=$now
    rate=$(awk -v n="$done_count" -v s="$started" -v t="$(date +%s.%N)" 'BEGIN { printf "%.1f", n / (t - s) }')
    echo "explore: $done_count/$budget schedules, $rate a second, found $found" >&2
  fi
done

if [[ $demo == Quillet ]]; then
  echo "explore: Quillet reached ${#orders[@]} of 24 end orders in $budget schedules: ${!orders[*]}" >&2
  echo "explore: one schedule of each order in $out" >&2
  exit 0
fi
echo "explore: $demo: no mixed snapshot in $budget schedules" >&2
exit 0

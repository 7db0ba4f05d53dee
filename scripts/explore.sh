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
# show one id, searched by scripts/thread-demos explore, whose lines these
# are. Quillet: the end orders reached; one schedule of each is kept.
# Nothing in the folder is replaced: a name already taken gets a new one
# beside it (pct-4-2.schedule), and the lines say where each file went.
# Exit status: 0 nothing found, 1 found (the files written), 2 usage or
# set-up error (an --out that cannot be written among them, before the
# search), 4 a find whose files could not all be written, 130 interrupted
# (Ctrl+C: the search stops at once, what was found is kept).
# It builds and runs the programs scripts/run.sh builds (build/run), so
# scripts/run.sh --schedule replay:FILE replays what it keeps.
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
[[ $demo != Quillet || $inputs == "create@0 create@0 show@1000" ]] ||
  fail "--inputs: Quillet reads no dialog inputs; give --inputs to TorvaneBug or Torvane"

root="$(cd "$(dirname "$0")/.." && pwd)"
program="${DEMOS_PROGRAM:-}"
if [[ -z $program ]]; then
  "$root/scripts/setup.sh" run >&2
  # The build scripts/run.sh makes and starts, so what is kept here replays
  # with scripts/run.sh.
  (cd "$root" && cmake --preset run >/dev/null && cmake --build --preset run --target "$demo" >/dev/null) ||
    fail "the build of $demo failed"
  program="$root/build/run/$demo/$demo"
fi
[[ -x $program ]] || fail "$program is not a program"

# The destination is tried before the search, not found unwritable after it.
[[ ! -e $out || -d $out ]] || fail "--out $out: not a folder"
mkdir -p "$out" 2>/dev/null || fail "--out $out: cannot make the folder"
probe="$(mktemp -p "$out" .explore-probe.XXXXXX 2>/dev/null)" || fail "--out $out: cannot write in the folder"
rm -f "$probe"

# The dialogs' search is thread-demos's: a mixed snapshot is one of the
# properties it checks in every program. Quillet's end orders are a survey
# of what the schedules reach, kept here.
if [[ $demo != Quillet ]]; then
  exec "$root/scripts/thread-demos" explore --strategy "$strategy" --budget "$budget" --seed "$first" \
    --inputs "$inputs" --out "$out" "$program" </dev/null
fi

# Every schedule writes two files: on a disk's file system making them costs
# more than the schedule itself, so the scratch is in memory where it can be.
scratch_root=/dev/shm
[[ -d $scratch_root && -w $scratch_root ]] || scratch_root="${TMPDIR:-/tmp}"
scratch="$(mktemp -d -p "$scratch_root")"
trap 'rm -rf "$scratch"; rm -f "$out"/.explore-$$.*' EXIT

# Each program runs in the background, in a process group of its own (that
# of timeout), and the script waits for it: a shell runs a trap only once its
# foreground command ends, so Ctrl+C would reach neither. The trap ends the
# group, keeps what was found and ends with status 130.
child=0
waited() {
  "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=0
  return "$status"
}
stop() {
  trap '' INT TERM HUP
  if ((child > 0)); then
    kill -TERM -- "-$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  echo "explore: $1 after ${done_count:-0} schedules; what was found is in $out" >&2
  exit "$2"
}
trap 'stop interrupted 130' INT
trap 'stop "ended by SIGTERM" 143' TERM
trap 'stop "ended by SIGHUP" 129' HUP

# Puts a file into the folder under a name no file has: copied beside under a
# hidden name, synced, then linked under the name, which fails where a name
# is taken; nothing there is replaced. Prints the name.
place() {
  local from=$1 name=$2 ext=$3 attempt=1 to hidden="$out/.explore-$$.$RANDOM"
  cp "$from" "$hidden" 2>"$scratch/place" && sync "$hidden" 2>/dev/null ||
    { rm -f "$hidden"; echo "explore: cannot write in $out: $(tail -1 "$scratch/place")" >&2; return 1; }
  for ((;; attempt++)); do
    to="$name$( ((attempt == 1)) || echo "-$attempt")$ext"
    if [[ ! -e $out/$to && ! -L $out/$to ]] && ln "$hidden" "$out/$to" 2>/dev/null; then break; fi
    ((attempt < 1000)) || { rm -f "$hidden"; echo "explore: no free name for $name$ext in $out" >&2; return 1; }
  done
  rm -f "$hidden"
  echo "$to"
}

# A base name none of whose files (.schedule, .trace.json, .png, .steps.png,
# .html) is taken.
free_base() {
  local name=$1 attempt=1 base
  for ((;; attempt++)); do
    base="$name$( ((attempt == 1)) || echo "-$attempt")"
    [[ -e $out/$base.schedule || -e $out/$base.trace.json || -e $out/$base.png || -e $out/$base.steps.png ||
      -e $out/$base.html ]] || break
  done
  echo "$base"
}

# A chunk of schedules from one start of the program, which forks one
# child a schedule: schedule <seed>'s file is $scratch/s.<seed>, its output
# $scratch/s.<seed>.out, and "<seed> <status>" a line of $scratch/s.series.
run_chunk() {
  local from=$1 count=$2
  # Bound at the start, the program's symbols are looked up once, not again
  # in every forked schedule (and the pages that lookup writes not copied).
  local -a environment=(THREAD_DEMOS_SCHEDULE="$strategy:$from" THREAD_DEMOS_SCHEDULE_SERIES="$count"
    THREAD_DEMOS_SCHEDULE_OUT="$scratch/s" LD_BIND_NOW=1)
  rm -f "$scratch"/s.*
  waited env -u THREAD_DEMOS_TRACE "${environment[@]}" timeout 600 "$program" </dev/null >"$scratch/output" 2>&1
}

# Keeps a schedule with the trace of its replay, the trace's picture, the
# picture by steps and the page that replays it; with "page", the schedule,
# its trace and page alone (Quillet's orders, up to 24 of them: the
# pictures' drawing would cost more than the search). All are made in the
# scratch, then placed under a base name none of their files has.
keep() {
  local name=$1 only=${2:-} base
  base="$(free_base "$name")"
  rm -f "$scratch"/replay.*
  cp "$scratch/schedule" "$scratch/replay.schedule"
  local -a environment=(THREAD_DEMOS_SCHEDULE="replay:$scratch/replay.schedule"
    THREAD_DEMOS_TRACE="$scratch/replay.trace.json")
  if ! waited env "${environment[@]}" timeout 60 "$program" </dev/null >"$scratch/replay" 2>&1; then
    echo "explore: the replay of the schedule $name failed:" >&2
    cat "$scratch/replay" >&2
    exit 2
  fi
  if [[ $only != page ]]; then
    waited timeout 120 "$root/scripts/trace_picture.py" "$scratch/replay.trace.json" "$scratch/replay.png" \
      --title "$demo, schedule $name" >"$scratch/picture" 2>&1 ||
      echo "explore: no picture of $name: $(tail -1 "$scratch/picture")" >&2
    # The same run by steps, as a picture and as a page that replays it.
    waited timeout 120 "$root/scripts/step_picture.py" "$scratch/replay.schedule" "$scratch/replay.trace.json" \
      "$scratch/replay.steps.png" --title "$demo, schedule $name, by steps" >"$scratch/picture" 2>&1 ||
      echo "explore: no picture by steps of $name: $(tail -1 "$scratch/picture")" >&2
  fi
  local clock=()
  [[ -f $scratch/replay.png ]] && clock=(--picture "$base.png")
  waited timeout 120 "$root/scripts/schedule_page.py" "$scratch/replay.schedule" "$scratch/replay.trace.json" \
    "$scratch/replay.html" "${clock[@]}" --title "$demo, schedule $name" >"$scratch/picture" 2>&1 ||
    echo "explore: no page of $name: $(tail -1 "$scratch/picture")" >&2
  local ext placed
  written=""
  for ext in .schedule .trace.json .png .steps.png .html; do
    [[ -f $scratch/replay$ext ]] || continue
    placed="$(place "$scratch/replay$ext" "$base" "$ext")" || exit 4
    written+="${written:+, }$placed"
  done
  kept="$base.schedule"
  written="$out/$written"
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
  declare -A ended=()
  while read -r seed order; do ended[$seed]=$order; done < <(
    grep -H -o 'Thread [0-9] terminou' "$scratch"/s.*.out |
      awk -F: '{ f = $1; sub(/.*\/s\./, "", f); sub(/\.out$/, "", f); o[f] = o[f] substr($2, 8, 1) }
               END { for (f in o) print f, o[f] }')
  while read -r seed code; do
    done_count=$((done_count + 1))
    chosen="$strategy:$seed"
    if [[ $code -ne 0 ]]; then
      echo "explore: $demo with $chosen ended with status $code:" >&2
      cat "$scratch/s.$seed.out" >&2
      [[ $code -eq 2 || $code -eq 4 ]] && exit "$code" # a set-up fault, or its schedule not written
      cp "$scratch/s.$seed" "$scratch/schedule"
      keep "$strategy-$seed"
      echo "explore: wrote $written" >&2
      exit 1
    fi
    order=${ended[$seed]:-}
    if [[ -z ${orders[$order]:-} ]]; then
      orders[$order]=$chosen
      cp "$scratch/s.$seed" "$scratch/schedule"
      keep "order-$order" page
      [[ $kept == "order-$order.schedule" ]] || echo "explore: order-$order.schedule is taken: kept as $out/$kept" >&2
    fi
    found=${#orders[@]}
    ((found < 24)) || budget=$done_count # every order there is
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

echo "explore: Quillet reached ${#orders[@]} of 24 end orders in $budget schedules: ${!orders[*]}" >&2
echo "explore: one schedule of each order in $out" >&2
exit 0

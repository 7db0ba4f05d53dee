#!/usr/bin/env bash
# Builds one demo and starts it: scripts/run.sh [Quillet|TorvaneBug|Torvane],
# Quillet when none is named. The build is its own (build/run, no tests), so
# the tests' build in build/default keeps its settings.
# With --trace <file>, the run is recorded into <file> (Trace Event Format:
# open it in ui.perfetto.dev or in DevTools' Performance panel, or draw it with
# scripts/trace_picture.py).
# With --schedule <strategy>, the run is controlled (random:SEED, pos:SEED,
# pct:SEED[:DEPTH[:STEPS]], step, record:FILE or replay:FILE); --inputs
# "create@0 show@1000" (or a file of them) scripts a dialog's presses, and
# --schedule-out <file> keeps the schedule for a replay. With step you choose
# each step: Quillet asks in its terminal, a dialog beside it in the panel,
# built here too; record:FILE keeps a run you drive in the window.
# --report <page.html> (or THREAD_DEMOS_SCHEDULE_REPORT) writes, after a
# controlled run, one HTML page that replays it step by step in any browser;
# the schedule and the trace it links lie beside it unless named.
# With --schedule replay:FILE --watch, the replay is shown at a person's
# pace: a step each Space in the panel (Quillet: its terminal), or with
# --pace N at N steps a second, or --pace real at the run's own clock.
# scripts/explore.sh builds and runs the same programs (build/run), so what
# either writes replays here.
set -euo pipefail
# Lines for people follow the reader's locale, as thread-demos's do.
source "$(dirname "$0")/words.sh"
usage="$(gettext 'usage: scripts/run.sh [Quillet|TorvaneBug|Torvane] [--trace <file>] [--schedule <strategy>] [--inputs <inputs>|<file>] [--schedule-out <file>] [--report <page.html>] [--watch [--pace <steps a second>|real]]   (Quillet when none is named)')"

demo=Quillet
case "${1:-}" in
  Quillet|TorvaneBug|Torvane) demo=$1; shift ;;
  ""|--*) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
# What to give thread-demos, which runs the program; the checks here are
# the ones its usage line promises.
command=run
options=()
watch=0 pace="" strategy="" report="" kept="" inputs=0
while [[ $# -gt 0 ]]; do
  if [[ $1 == --watch ]]; then
    watch=1
    shift
    continue
  fi
  [[ $# -ge 2 && -n $2 ]] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --trace) options+=(--trace "$2") ;;
    --schedule) strategy="$2" ;;
    --inputs) inputs=1; options+=(--inputs "$2") ;;
    --schedule-out) kept="$2"; options+=(--schedule-out "$2") ;;
    --pace) pace="$2" ;;
    --report) report="$2" ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
report=${report:-${THREAD_DEMOS_SCHEDULE_REPORT:-}}
unset THREAD_DEMOS_SCHEDULE_REPORT
if [[ -z $strategy ]] && ((inputs)) || [[ -z $strategy && ( -n $kept || -n $report ) ]]; then
  echo "run.sh: $(gettext '--inputs, --schedule-out and --report need --schedule')" >&2
  exit 2
fi
if ((watch)) && [[ $strategy != replay:* ]]; then
  echo "run.sh: $(gettext '--watch shows a replay: give --schedule replay:FILE')" >&2
  exit 2
fi
if [[ -n $pace ]] && ((!watch)); then
  echo "run.sh: $(gettext '--pace is the pace of a watched replay: give --watch too')" >&2
  exit 2
fi
case "$strategy" in
  step) command=step ;;
  replay:*) command=replay; options+=(--schedule "${strategy#replay:}")
    ((watch)) && options+=(--watch)
    [[ -z $pace ]] || options+=(--pace "$pace") ;;
  "") ;;
  *) options+=(--schedule "$strategy") ;;
esac
[[ -z $report ]] || options+=(--report "$report")
# thread-demos takes the paths as given, from where the user is.
here=$PWD
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Only the program writes to standard output, so `run.sh Quillet > out.txt`
# holds its output alone; the set-up and the build report on standard error.
scripts/setup.sh run >&2
source scripts/quiet_build.sh
# A dialog stepped asks in the panel: the build's own, unless one is named.
panel=thread-demos-panel
targets=("$demo")
if [[ ( $command == step || $watch == 1 ) && $demo != Quillet && -z ${THREAD_DEMOS_PANEL:-} ]]; then
  targets+=("$panel")
fi
quiet_build run.sh "${targets[@]}"
if [[ ${targets[*]} == *" $panel" ]]; then
  THREAD_DEMOS_PANEL="$(find build/run -name "$panel" -type f -perm -u+x | head -n 1)"
  [[ -n $THREAD_DEMOS_PANEL ]] || { echo "run.sh: $(eval_gettext 'the build made no $panel')" >&2; exit 2; }
  export THREAD_DEMOS_PANEL="$PWD/$THREAD_DEMOS_PANEL"
fi
cd "$here"
exec "$root/scripts/thread-demos" "$command" "${options[@]}" "$root/build/run/$demo/$demo"

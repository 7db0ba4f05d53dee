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
usage="usage: scripts/run.sh [Quillet|TorvaneBug|Torvane] [--trace <file>] [--schedule <strategy>] [--inputs <inputs>|<file>] [--schedule-out <file>] [--report <page.html>] [--watch [--pace <steps a second>|real]]   (Quillet when none is named)"

demo=Quillet
case "${1:-}" in
  Quillet|TorvaneBug|Torvane) demo=$1; shift ;;
  ""|--*) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
# A path the user gave, relative to where the user is, before we change folder.
absolute() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}

while [[ $# -gt 0 ]]; do
  if [[ $1 == --watch ]]; then
    export THREAD_DEMOS_SCHEDULE_WATCH=1
    shift
    continue
  fi
  [[ $# -ge 2 && -n $2 ]] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --trace) THREAD_DEMOS_TRACE="$(absolute "$2")"; export THREAD_DEMOS_TRACE ;;
    --schedule)
      strategy="$2"
      [[ $strategy == replay:* ]] && strategy="replay:$(absolute "${strategy#replay:}")"
      [[ $strategy == record:* ]] && strategy="record:$(absolute "${strategy#record:}")"
      export THREAD_DEMOS_SCHEDULE="$strategy" ;;
    --inputs)
      if [[ -f $2 ]]; then THREAD_DEMOS_SCHEDULE_INPUTS="$(cat "$2")"; else THREAD_DEMOS_SCHEDULE_INPUTS="$2"; fi
      export THREAD_DEMOS_SCHEDULE_INPUTS ;;
    --schedule-out) THREAD_DEMOS_SCHEDULE_OUT="$(absolute "$2")"; export THREAD_DEMOS_SCHEDULE_OUT ;;
    --pace) export THREAD_DEMOS_SCHEDULE_PACE="$2" ;;
    --report) THREAD_DEMOS_SCHEDULE_REPORT="$2" ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ -z ${THREAD_DEMOS_SCHEDULE:-} && ( -n ${THREAD_DEMOS_SCHEDULE_INPUTS:-} || -n ${THREAD_DEMOS_SCHEDULE_OUT:-} ||
      -n ${THREAD_DEMOS_SCHEDULE_REPORT:-} ) ]]; then
  echo "run.sh: --inputs, --schedule-out and --report need --schedule" >&2
  exit 2
fi
if [[ -n ${THREAD_DEMOS_SCHEDULE_WATCH:-} && ${THREAD_DEMOS_SCHEDULE:-} != replay:* ]]; then
  echo "run.sh: --watch shows a replay: give --schedule replay:FILE" >&2
  exit 2
fi
if [[ -n ${THREAD_DEMOS_SCHEDULE_PACE:-} && -z ${THREAD_DEMOS_SCHEDULE_WATCH:-} ]]; then
  echo "run.sh: --pace is the pace of a watched replay: give --watch too" >&2
  exit 2
fi
report=""
if [[ -n ${THREAD_DEMOS_SCHEDULE_REPORT:-} ]]; then
  report="$(absolute "$THREAD_DEMOS_SCHEDULE_REPORT")"
  [[ -d "$(dirname "$report")" ]] || { echo "run.sh: --report $report: no such folder" >&2; exit 2; }
  base="${report%.html}"
  export THREAD_DEMOS_SCHEDULE_OUT="${THREAD_DEMOS_SCHEDULE_OUT:-$base.schedule}"
  export THREAD_DEMOS_TRACE="${THREAD_DEMOS_TRACE:-$base.trace.json}"
fi
unset THREAD_DEMOS_SCHEDULE_REPORT
cd "$(dirname "$0")/.."

# Only the program writes to standard output, so `run.sh Quillet > out.txt`
# holds its output alone; the set-up and the build report on standard error.
scripts/setup.sh run >&2
cmake --preset run >/dev/null
cmake --build --preset run --target "$demo" >&2
# A dialog stepped asks in the panel: the build's own, unless one is named.
panel=thread-demos-panel
if [[ ( ${THREAD_DEMOS_SCHEDULE:-} == step || -n ${THREAD_DEMOS_SCHEDULE_WATCH:-} ) && $demo != Quillet &&
      -z ${THREAD_DEMOS_PANEL:-} ]]; then
  cmake --build --preset run --target "$panel" >&2
  THREAD_DEMOS_PANEL="$(find build/run -name "$panel" -type f -perm -u+x | head -n 1)"
  [[ -n $THREAD_DEMOS_PANEL ]] || { echo "run.sh: the build made no $panel" >&2; exit 2; }
  export THREAD_DEMOS_PANEL="$PWD/$THREAD_DEMOS_PANEL"
fi
[[ -n $report ]] || exec "build/run/$demo/$demo"
status=0
"build/run/$demo/$demo" || status=$?
if [[ -f $THREAD_DEMOS_SCHEDULE_OUT && -f $THREAD_DEMOS_TRACE ]] &&
  scripts/schedule_page.py "$THREAD_DEMOS_SCHEDULE_OUT" "$THREAD_DEMOS_TRACE" "$report" >&2; then
  echo "run.sh: wrote $report" >&2
else
  echo "run.sh: no page: the run left no schedule or trace to make it from" >&2
  ((status != 0)) || status=2
fi
exit "$status"

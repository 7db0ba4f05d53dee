#!/usr/bin/env bash
# Builds one demo and starts it: scripts/run.sh [Quillet|TorvaneBug|Torvane],
# Quillet when none is named. The build is its own (build/run, no tests), so
# the tests' build in build/default keeps its settings.
# With --trace <file>, the run is recorded into <file> (Trace Event Format:
# open it in ui.perfetto.dev or in DevTools' Performance panel, or draw it with
# scripts/trace_picture.py).
set -euo pipefail
usage="usage: scripts/run.sh [Quillet|TorvaneBug|Torvane] [--trace <file>]   (Quillet when none is named)"

demo=Quillet
case "${1:-}" in
  Quillet|TorvaneBug|Torvane) demo=$1; shift ;;
  ""|--trace) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
if [[ $# -gt 0 ]]; then
  [[ $# -eq 2 && $1 == --trace && -n $2 ]] || { echo "$usage" >&2; exit 2; }
  # Relative to where the user is, before we change folder.
  case "$2" in
    /*) export THREAD_DEMOS_TRACE="$2" ;;
    *) export THREAD_DEMOS_TRACE="$PWD/$2" ;;
  esac
fi
cd "$(dirname "$0")/.."

# Only the program writes to standard output, so `run.sh Quillet > out.txt`
# holds its output alone; the set-up and the build report on standard error.
scripts/setup.sh run >&2
cmake --preset run >/dev/null
cmake --build --preset run --target "$demo" >&2
exec "build/run/$demo/$demo"

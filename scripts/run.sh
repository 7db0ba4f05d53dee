#!/usr/bin/env bash
# Builds one demo and starts it: scripts/run.sh Quillet|TorvaneBug|Torvane
# With --trace <file>, the run is recorded into <file> (Trace Event Format:
# open it in ui.perfetto.dev or in DevTools' Performance panel, or draw it with
# scripts/trace_picture.py).
set -euo pipefail
usage="usage: scripts/run.sh Quillet|TorvaneBug|Torvane [--trace <file>]"

demo="${1:-Quillet}"
case "$demo" in
  Quillet|TorvaneBug|Torvane) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
shift $(($# > 0 ? 1 : 0))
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
cmake --preset default -DDEMOS_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target "$demo" >&2
exec "build/default/$demo/$demo"

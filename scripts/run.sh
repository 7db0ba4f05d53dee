#!/usr/bin/env bash
# Builds one demo and starts it: scripts/run.sh Quillet|TorvaneBug|Torvane
set -euo pipefail
cd "$(dirname "$0")/.."

demo="${1:-Quillet}"
case "$demo" in
  Quillet|TorvaneBug|Torvane) ;;
  *) echo "usage: scripts/run.sh Quillet|TorvaneBug|Torvane" >&2; exit 2 ;;
esac

# Only the program writes to standard output, so `run.sh Quillet > out.txt`
# holds its output alone; the set-up and the build report on standard error.
scripts/setup.sh run >&2
cmake --preset default -DDEMOS_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target "$demo" >&2
exec "build/default/$demo/$demo"

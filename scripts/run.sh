#!/usr/bin/env bash
# Builds one demo and starts it: scripts/run.sh Quillet|TorvaneBug|Torvane
set -euo pipefail
cd "$(dirname "$0")/.."

demo="${1:-Quillet}"
case "$demo" in
  Quillet|TorvaneBug|Torvane) ;;
  *) echo "usage: scripts/run.sh Quillet|TorvaneBug|Torvane" >&2; exit 2 ;;
esac

scripts/setup.sh run
cmake --preset default -DDEMOS_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target "$demo"
exec "build/default/$demo/$demo"

#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, then the
# ThreadSanitizer build. Warnings fail the build under CI.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

werror=OFF
[[ "${CI:-}" == true ]] && werror=ON

for preset in default tsan; do
  echo "== $preset"
  cmake --preset "$preset" -DDEMOS_BUILD_TESTS=ON -DDEMOS_WARNINGS_AS_ERRORS="$werror" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

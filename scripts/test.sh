#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, the
# ThreadSanitizer build, the AddressSanitizer and UndefinedBehaviorSanitizer
# build, bounded runs of the fuzzers (the compiled-resource reader, schedule
# files replayed by the programs), then
# the 32-bit Windows build under Wine. Warnings fail the build under CI.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

werror=OFF
[[ "${CI:-}" == true ]] && werror=ON

# A step that fails is named at the end, after every other step has run, so
# that one failing preset does not hide what the others find.
failed=()
preset_tests() {
  cmake --preset "$1" -DDEMOS_BUILD_TESTS=ON -DDEMOS_WARNINGS_AS_ERRORS="$werror" >/dev/null &&
    cmake --build --preset "$1" &&
    ctest --preset "$1"
}
for preset in default tsan asan; do
  echo "== $preset"
  preset_tests "$preset" || failed+=("$preset")
done

echo "== fuzz"
tools/fuzz/run.sh 45 || failed+=(fuzz)
# Schedule files, mutated and hostile, replayed by the programs themselves.
python3 tools/fuzz/schedule_fuzz.py 60 build/default/schedule-fuzz build/default/Quillet/Quillet \
  build/default/TorvaneBug/TorvaneBug build/default/Torvane/Torvane || failed+=(schedule-fuzz)

finish() {
  if ((${#failed[@]} > 0)); then
    echo "test.sh: failed: ${failed[*]}" >&2
    exit 1
  fi
  echo "test.sh: every step passed"
}

echo "== windows"
if ! cmake --preset windows -DDEMOS_BUILD_TESTS=ON -DDEMOS_WARNINGS_AS_ERRORS="$werror" >/dev/null ||
  ! cmake --build --preset windows; then
  failed+=(windows)
  finish
fi

# The same Wine settings as the windows test preset: a prefix of our own in
# the build tree, no offer to install Wine's optional runtimes, no debug noise.
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine refuses a prefix that belongs to another user (a tree built before
# under another account, or as root): it is only a cache, so start afresh.
if [[ -e "$WINEPREFIX" && "$(stat -c %u "$WINEPREFIX")" != "$(id -u)" ]]; then
  echo "windows: $WINEPREFIX belongs to another user; making a new one"
  rm -rf "$WINEPREFIX"
fi

xserver_logs="$(mktemp -d)"
source tests/support/xserver.sh
cleanup() {
  wineserver -k 2>/dev/null || true # ends whatever still runs in our prefix
  stop_xserver
  rm -rf "$xserver_logs"
}
trap cleanup EXIT

# One X server for all the windowed programs under Wine.
start_xserver "$xserver_logs" 1280x1024x24 || { failed+=(windows); finish; }

# One prefix set-up before the tests start Wine in parallel.
{ wineboot --init && wineserver -w && ctest --preset windows; } || failed+=(windows)
finish

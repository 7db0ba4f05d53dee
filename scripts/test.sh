#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, the
# ThreadSanitizer build, the AddressSanitizer and UndefinedBehaviorSanitizer
# build, a bounded run of the fuzzer of the compiled-resource reader, then
# the 32-bit Windows build under Wine. Warnings fail the build under CI.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

werror=OFF
[[ "${CI:-}" == true ]] && werror=ON

for preset in default tsan asan; do
  echo "== $preset"
  cmake --preset "$preset" -DDEMOS_BUILD_TESTS=ON -DDEMOS_WARNINGS_AS_ERRORS="$werror" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "== fuzz"
tools/fuzz/run.sh 60

echo "== windows"
cmake --preset windows -DDEMOS_BUILD_TESTS=ON -DDEMOS_WARNINGS_AS_ERRORS="$werror" >/dev/null
cmake --build --preset windows

# The same Wine settings as the windows test preset: a prefix of our own in
# the build tree, no offer to install Wine's optional runtimes, no debug noise.
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine refuses a prefix that belongs to another user (a tree built before
# under another account, or as root): it is only a cache, so start afresh.
if [[ -e "$WINEPREFIX" && "$(stat -c %u "$WINEPREFIX")" != "$(id -u)" ]]; then
  echo "windows: $WINEPREFIX belongs to another user; making a new one"
  rm -rf "$WINEPREFIX"
fi

xvfb_pid=""
cleanup() {
  wineserver -k 2>/dev/null || true # ends whatever still runs in our prefix
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# An X server for the windowed programs, on a display it picks itself.
display_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$display_file" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s "$display_file" ]]; then
  echo "windows: Xvfb did not start within 10 s" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
rm -f "$display_file"

# One prefix set-up before the tests start Wine in parallel.
wineboot --init
wineserver -w
ctest --preset windows

#!/usr/bin/env bash
# scripts/run.sh keeps standard output for the program it starts: whatever
# the set-up and the build print goes to standard error, so
# `scripts/run.sh Quillet > out.txt` holds the program's output alone; with no
# demo named it runs Quillet, as its usage line says. The build's own lines
# stay out of the class's sight: one line when it has work, its output when
# it fails.
# Runs a copy of run.sh, of thread-demos, which it calls, and of words.sh,
# which both source, in a scratch tree whose set-up script, cmake and
# program are stand-ins that print the lines the real ones print.
# Usage: run_sh_test.sh <scripts/run.sh>
set -uo pipefail

run_sh=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/scripts" "$tree/bin" "$tree/build/run/Quillet"
cp "$run_sh" "$tree/scripts/run.sh"
cp "$(dirname "$run_sh")/thread-demos" "$tree/scripts/thread-demos"
cp "$(dirname "$run_sh")/quiet_build.sh" "$tree/scripts/quiet_build.sh"
cp "$(dirname "$run_sh")/words.sh" "$tree/scripts/words.sh"
cat >"$tree/scripts/setup.sh" <<'STANDIN'
#!/usr/bin/env bash
echo "setup: installing cmake ninja-build"
STANDIN
# BUILD_HAS: nothing (up to date), work, or a failure.
cat >"$tree/bin/cmake" <<'STANDIN'
#!/usr/bin/env bash
if [[ "$1" != --build ]]; then echo "-- Configuring done"; exit 0; fi
echo "[0/2] Re-checking globbed directories..."
case "${BUILD_HAS:-nothing}" in
    nothing) echo "ninja: no work to do." ;;
    work) echo "[1/2] Building CXX object Quillet/CMakeFiles/Quillet.dir/Quillet.cpp.o"
          echo "[2/2] Linking CXX executable Quillet/Quillet" ;;
    failure) echo "[1/2] Building CXX object Quillet/CMakeFiles/Quillet.dir/Quillet.cpp.o"
             echo "Quillet.cpp:3:1: error: expected ';'"; echo "ninja: build stopped: subcommand failed."; exit 1 ;;
esac
STANDIN
cat >"$tree/build/run/Quillet/Quillet" <<'STANDIN'
#!/usr/bin/env bash
# The layer's setting, as thread-demos looks for it: THREAD_DEMOS_SCHEDULE_SERIES
echo "Thread 0 criada com Id= 1a2b "
exit 3
STANDIN
chmod +x "$tree/scripts/"*.sh "$tree/scripts/thread-demos" "$tree/bin/cmake" "$tree/build/run/Quillet/Quillet"

PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" Quillet >"$tree/out.txt" 2>"$tree/err.txt"
status=$?
failed=0
if [[ "$(cat "$tree/out.txt")" != "Thread 0 criada com Id= 1a2b " ]]; then
    echo "FAILED: standard output holds more than the program's output:" >&2
    cat "$tree/out.txt" >&2
    failed=1
fi
if [[ "$(cat "$tree/err.txt")" != "setup: installing cmake ninja-build" ]]; then
    echo "FAILED: an up-to-date build said more than the set-up's line:" >&2
    cat "$tree/err.txt" >&2
    failed=1
fi
BUILD_HAS=work PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" Quillet >"$tree/out.txt" 2>"$tree/err.txt"
if [[ "$(grep -v '^setup: ' "$tree/err.txt")" != "run.sh: building..." || $(cat "$tree/out.txt") != "Thread 0 criada com Id= 1a2b " ]]; then
    echo "FAILED: a build with work said other than one line \"building...\":" >&2
    cat "$tree/err.txt" >&2
    failed=1
fi
BUILD_HAS=failure PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" Quillet >"$tree/out.txt" 2>"$tree/err.txt"
status=$?
if [[ $status != 2 || -s $tree/out.txt ]] || ! grep -qxF "Quillet.cpp:3:1: error: expected ';'" "$tree/err.txt" ||
    [[ $(tail -n 1 "$tree/err.txt") != "run.sh: the build of Quillet failed (its output is above)" ]]; then
    echo "FAILED: a failed build (status $status, the program's output: $(cat "$tree/out.txt")) said:" >&2
    cat "$tree/err.txt" >&2
    failed=1
fi
PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" Quillet >"$tree/out.txt" 2>"$tree/err.txt"
status=$?
if [[ $status != 3 ]]; then
    echo "FAILED: run.sh exited with $status, the program with 3" >&2
    failed=1
fi
# With no demo named it runs Quillet, and its usage line says so.
PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" >"$tree/out.txt" 2>/dev/null
if [[ "$(cat "$tree/out.txt")" != "Thread 0 criada com Id= 1a2b " ]]; then
    echo "FAILED: run.sh with no argument did not run Quillet" >&2
    failed=1
fi
PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" NoSuchDemo >/dev/null 2>"$tree/usage.txt"
status=$?
if [[ $status != 2 ]] || ! grep -q "Quillet when none is named" "$tree/usage.txt"; then
    echo "FAILED: run.sh NoSuchDemo exited with $status and said: $(cat "$tree/usage.txt")" >&2
    failed=1
fi
# A dialog stepped gets the build's panel, and a recording's file is named
# from where the user is.
mkdir -p "$tree/build/run/TorvaneBug" "$tree/build/run/panel" "$tree/elsewhere"
cat >"$tree/build/run/TorvaneBug/TorvaneBug" <<'STANDIN'
#!/usr/bin/env bash
# The layer's setting, as thread-demos looks for it: THREAD_DEMOS_SCHEDULE_SERIES
echo "schedule=$THREAD_DEMOS_SCHEDULE panel=${THREAD_DEMOS_PANEL:-}"
STANDIN
cp "$tree/build/run/TorvaneBug/TorvaneBug" "$tree/build/run/panel/thread-demos-panel"
chmod +x "$tree/build/run/TorvaneBug/TorvaneBug" "$tree/build/run/panel/thread-demos-panel"
said=$(env -u THREAD_DEMOS_PANEL PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" TorvaneBug --schedule step 2>/dev/null)
if [[ $said != "schedule=step panel=$tree/build/run/panel/thread-demos-panel" ]]; then
    echo "FAILED: run.sh TorvaneBug --schedule step said: $said" >&2
    failed=1
fi
said=$(cd "$tree/elsewhere" && env -u THREAD_DEMOS_PANEL PATH="$tree/bin:$PATH" bash "$tree/scripts/run.sh" TorvaneBug --schedule record:run.schedule 2>/dev/null)
if [[ $said != "schedule=record:$tree/elsewhere/run.schedule panel=" ]]; then
    echo "FAILED: run.sh TorvaneBug --schedule record:run.schedule said: $said" >&2
    failed=1
fi
exit $failed

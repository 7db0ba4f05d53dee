#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench), runs every benchmark the
# build lists, and writes the machine and the results into BENCHMARKS.md,
# between its "results" markers. The raw output of each program stays in
# build/bench/results/. Takes about six minutes; keep the machine otherwise idle
# if you can, the figures are ratios against baselines of the same run anyway.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh bench

build=build/bench
results="$build/results"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDEMOS_BUILD_BENCHMARKS=ON -DDEMOS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target benchmarks

rm -rf "$results"
mkdir -p "$results"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date -u '+%Y-%m-%d %H:%M UTC')"

failed=()
names=()
while IFS='|' read -r name program environment launcher arguments; do
  [[ -n "$name" ]] || continue
  names+=("$name")
  echo "== $name"
  # shellcheck disable=SC2086 # the lists are space-separated on purpose
  if ! env $environment $launcher "$program" --report-dir="$results" $arguments \
      >"$results/$name.log" 2>&1; then
    echo "bench: $name failed, see $results/$name.log" >&2
    failed+=("$name")
  fi
done <"$build/bench/benchmarks.txt"

load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
cpu_field() { lscpu | sed -n "s/^$1:[[:space:]]*//p" | head -1; }

{
  echo "Run on $started, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    [[ -n "$(GIT_OPTIONAL_LOCKS=0 git status --porcelain 2>/dev/null)" ]] && echo ' with uncommitted changes')."
  echo
  echo "| machine | |"
  echo "|---|---|"
  echo "| CPU | $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1) (family $(cpu_field 'CPU family'), model $(cpu_field 'Model')), $(nproc) cores online |"
  echo "| virtualisation | $(cpu_field 'Hypervisor vendor' || true) $(cpu_field 'Virtualization type' || true) |"
  echo "| kernel | $(uname -sr) |"
  echo "| compiler | $(g++ --version | head -1), Release (-O3) |"
  echo "| C library | $(ldd --version | head -1) |"
  echo "| load average (1, 5, 15 min) | $load_before before, $load_after after |"
  echo
  echo "| what | baseline, same run | ours | ratio | goal | met |"
  echo "|---|---|---|---|---|---|"
  for name in "${names[@]}"; do
    if [[ -f "$results/$name.rows.md" ]]; then
      cat "$results/$name.rows.md"
    else
      echo "| $name | | | | | failed: no result |"
    fi
  done
  echo
  for name in "${names[@]}"; do
    [[ -f "$results/$name.details.md" ]] && cat "$results/$name.details.md"
  done
} >"$results/results.md"

# Replace what lies between the markers, keep the rest of the document.
awk -v block="$results/results.md" '
  /<!-- results:begin -->/ { print; while ((getline line < block) > 0) print line; skip = 1; next }
  /<!-- results:end -->/   { skip = 0 }
  !skip
' BENCHMARKS.md >"$results/BENCHMARKS.md"
mv "$results/BENCHMARKS.md" BENCHMARKS.md

echo "bench: results in BENCHMARKS.md (raw output in $results)"
[[ ${#failed[@]} -eq 0 ]] || { echo "bench: failed: ${failed[*]}" >&2; exit 1; }

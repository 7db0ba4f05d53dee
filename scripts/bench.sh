#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench), runs every benchmark the
# build lists, and writes the machine and the results into BENCHMARKS.md,
# between its "results" markers. The raw output of each program stays in
# build/bench/results/. Takes about six minutes; keep the machine otherwise idle
# if you can, the figures are ratios against baselines of the same run anyway.
# The figures describe a commit: a tree with uncommitted changes (other than
# to BENCHMARKS.md itself) is refused. The last run of each CPU model stays in
# the document beside this one (scripts/bench_results.py).
set -euo pipefail
cd "$(dirname "$0")/.."

changed="$(GIT_OPTIONAL_LOCKS=0 git status --porcelain -- . ':(exclude)BENCHMARKS.md')"
if [[ -n "$changed" ]]; then
  echo "bench: the tree has uncommitted changes; commit them, so that the figures describe a commit:" >&2
  echo "$changed" >&2
  exit 1
fi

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
cpu_model="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1) (family $(cpu_field 'CPU family'), model $(cpu_field 'Model'))"

{
  echo "Run on $started, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown), on $cpu_model."
  echo
  echo "| machine | |"
  echo "|---|---|"
  echo "| CPU | $cpu_model, $(nproc) cores online |"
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

# This run replaces the last one on the same CPU model; the rest stays.
cp BENCHMARKS.md "$results/BENCHMARKS.md"
python3 scripts/bench_results.py "$results/BENCHMARKS.md" "$results/results.md" "$cpu_model"
mv "$results/BENCHMARKS.md" BENCHMARKS.md

echo "bench: results in BENCHMARKS.md (raw output in $results)"
[[ ${#failed[@]} -eq 0 ]] || { echo "bench: failed: ${failed[*]}" >&2; exit 1; }

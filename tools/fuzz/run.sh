#!/usr/bin/env bash
# Builds the compiled-resource fuzzer with clang and runs it for a bounded
# time. A crash, a sanitizer report, an input that takes longer than the
# per-input time-out, or an answer that does not hold together fails the
# run; the input is left in <build>/artifacts.
#
# usage: tools/fuzz/run.sh [seconds (60)] [build dir (build/fuzz)]
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${2:-$root/build/fuzz}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"

# New inputs go to corpus/, which grows from run to run; seeds/ is only read.
mkdir -p "$build/corpus" "$build/artifacts"
"$build/resource_fuzz" \
    -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=16384 \
    -dict="$here/resource.dict" -artifact_prefix="$build/artifacts/" \
    -print_final_stats=1 \
    "$build/corpus" "$build/seeds"

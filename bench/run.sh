#!/usr/bin/env bash
# Builds dbrecover and the benchmarks, runs every benchmark and prints one table:
#
#   bash bench/run.sh [--size small|full] [--runs N] [--baseline-runs N] [--no-postgres]
#                     [--only all|sqlite]
#                     [--work DIR] [--keep]
#
# Build folder: $DBR_BENCH_BUILD, else build-bench (Release, with the window). The
# machine should be otherwise idle: the figures are wall times on a warm page cache.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${DBR_BENCH_BUILD:-$top/build-bench}
bash "$top/tools/install-deps.sh" test
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDBR_BUILD_BENCH=ON \
        -DDBR_BUILD_GUI=ON >/dev/null
fi
targets=(dbrecover make_sample dbr_micro dbr_floor dbr_db_floor dbr_slow_share delay_proxy pg_waits)
if grep -q "dbr_window_bench" "$build/build.ninja"; then targets+=(dbr_window_bench); fi
ninja -C "$build" -j2 "${targets[@]}" >/dev/null
exec /usr/bin/python3 "$top/bench/run.py" --build "$build" "$@"

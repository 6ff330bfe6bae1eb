#!/usr/bin/env bash
# CI: the whole-run benchmarks at a small size (500 files), so that they keep working.
# Speed is not judged here; a run that fails or registers the wrong counts fails.
#
# They run on the build that the tests used (build/, or $BUILD_DIR) when there is one,
# with the benchmarks added to it, instead of a Release build of their own: a build of
# everything saved, and only the benchmarks' few files compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-$PWD/build}
if [ -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -DDBR_BUILD_BENCH=ON >/dev/null
    export DBR_BENCH_BUILD=$build
fi
bash bench/run.sh --size small --runs 1

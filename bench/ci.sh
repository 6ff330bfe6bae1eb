#!/usr/bin/env bash
# CI: the whole-run benchmarks at a small size (500 files), so that they keep working.
# Speed is not judged here; a run that fails or registers the wrong counts fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/run.sh --size small --runs 1

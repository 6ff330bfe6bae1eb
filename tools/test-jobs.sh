#!/usr/bin/env bash
# Prints how many tests ctest runs at once: $CTEST_PARALLEL_LEVEL when set, else twice
# the processors this process may use, at most 8. Most tests wait on child processes,
# a PostgreSQL server or the disk rather than compute, so two per processor keep a small
# machine busy (on two processors, four at once took 71 s where two took 102 s).
set -euo pipefail
if [ -n "${CTEST_PARALLEL_LEVEL:-}" ]; then
    echo "$CTEST_PARALLEL_LEVEL"
else
    jobs=$(($(nproc) * 2))
    echo $((jobs > 8 ? 8 : jobs))
fi

#!/usr/bin/env bash
# Runs the tests and the fuzz targets under the sanitizers; any finding fails it.
#
# 1. Builds everything (the tests, the window and the libFuzzer targets) with clang,
#    AddressSanitizer (leak checking on) and UndefinedBehaviorSanitizer into build-asan/
#    (or $ASAN_BUILD_DIR), and runs every test, the window tests on Qt's offscreen
#    platform. The libraries that the fuzz targets reach carry the fuzzer's coverage
#    instrumentation too, which the tests do not notice: one build serves both.
# 2. Runs each fuzz target of that build for a short while ($FUZZ_SECONDS in all,
#    default 90) on its committed seed corpus and regressions; the file-reading target
#    also starts from the small real files of python3-pydicom. An input that finds a
#    fault is kept in build-asan/findings/<target>/: commit it under
#    fuzz/regressions/<target>/ with the fix.
# 3. Builds the program and the tests of whole runs with ThreadSanitizer into build-tsan/
#    (or $TSAN_BUILD_DIR) and runs those whose scans read files ahead on a second thread.
#
# Tests run $CTEST_PARALLEL_LEVEL at a time, else as tools/test.sh chooses.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
asan=${ASAN_BUILD_DIR:-$top/build-asan}
tsan=${TSAN_BUILD_DIR:-$top/build-tsan}
budget=${FUZZ_SECONDS:-90}

bash "$top/tools/install-deps.sh" test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$top/tools/lsan.supp:print_suppressions=0

jobs=$(bash "$top/tools/test-jobs.sh")

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer, clang ($asan)"
# A folder configured with another compiler (an older layout built it with g++) is made anew.
if [ -f "$asan/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$asan/CMakeCache.txt"; then
    rm -rf "$asan"
fi
CC=clang CXX=clang++ cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDBR_SANITIZE=ON -DDBR_BUILD_FUZZ=ON -DDBR_BUILD_GUI=ON >/dev/null
cmake --build "$asan"
(cd "$asan" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs")

# Share of the time budget, in parts: reading files and the codecs (whose crashes and
# asserts the decoder program survives, but which cost an icon) get the most.
declare -A share=([read_file]=4 [codec]=4 [pool_line]=1 [ini_profile]=1 [registry_file]=1 [dates]=1)
targets=(read_file codec pool_line ini_profile registry_file dates)
parts=0
for t in "${targets[@]}"; do parts=$((parts + share[$t])); done
echo "== fuzz targets ($asan/fuzz, ${budget} s in all)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
    seconds=$((budget * share[$t] / parts))
    [ "$seconds" -ge 1 ] || seconds=1
    mkdir -p "$work/$t/seed" "$work/$t/new" "$work/$t/found"
    cp -r "$top/fuzz/corpus/$t/." "$work/$t/seed/"
    if [ -d "$top/fuzz/regressions/$t" ]; then
        cp -r "$top/fuzz/regressions/$t/." "$work/$t/seed/"
    fi
    if [ "$t" = read_file ]; then
        pydicom_files=/usr/lib/python3/dist-packages/pydicom/data/test_files
        find "$pydicom_files" -type f -size -64k -exec cp {} "$work/$t/seed/" \; 2>/dev/null || true
    fi
    echo "-- fuzz_$t for ${seconds} s"
    if ! (cd "$work/$t" && "$asan/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 \
            -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$work/$t/found/" \
            "$work/$t/new" "$work/$t/seed" >"$work/$t/log" 2>&1); then
        tail -n 60 "$work/$t/log"
        mkdir -p "$asan/findings/$t"
        cp -r "$work/$t/found/." "$asan/findings/$t/"
        echo "fuzz_$t found a fault; its input is in $asan/findings/$t/"
        failed+=("$t")
    else
        grep -E '^stat::number_of_executed_units|^Done' "$work/$t/log" || true
    fi
done

echo "== runs that read ahead on a second thread, under ThreadSanitizer ($tsan)"
cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBR_SANITIZE_THREAD=ON \
    -DDBR_BUILD_FUZZ=OFF -DDBR_BUILD_GUI=OFF >/dev/null
cmake --build "$tsan" --target app_tests robustness_tests dbrecover make_sample
# A finding makes the program (or the child it runs) exit with 66, which fails the test.
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
    ctest --output-on-failure -j"$jobs" \
        -R '^(ReadAhead|ReadsInFlight|ImageWalk|LookupsAhead|FrameDecodePool|DecoderFault|Backends/EndToEnd|RunTest|Backends/ConcurrentRuns)')

if [ ${#failed[@]} -gt 0 ]; then
    echo "sanitize.sh: findings in: ${failed[*]}"
    exit 1
fi
echo "sanitize.sh: no findings"

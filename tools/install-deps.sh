#!/usr/bin/env bash
# Installs the Debian packages that dbrecover needs. Non-interactive; packages already
# installed are skipped.
#
#   tools/install-deps.sh [build] [window] [test] [package]    (no argument: all of them)
#
#   build    building and running the headless program and the sample generator (the
#            quick start)
#   window   building the window program (Qt 6)
#   test     the tests, the sanitizers, the fuzzers and the benchmarks (tools/test.sh);
#            with build and window
#   package  making and checking the Debian package (tools/package.sh); with build and
#            window
set -euo pipefail

# Building and running the headless program: the compiler and build tools, and the
# libraries that the program and its decoder program link.
packages=(
    cmake ninja-build g++ pkg-config
    libsqlite3-dev
    libpq-dev
    libturbojpeg0-dev
    zlib1g-dev
    pxlib-dev
    libgdcm-dev libopenjp2-7-dev libjxl-dev
    libcli11-dev nlohmann-json3-dev
)

# The window program: Qt 6 Widgets (with Qt Test for its tests); Qt's CMake files want
# OpenGL's headers.
window_packages=(
    qt6-base-dev libgl-dev
)

# Only the tests, the sanitizers, the fuzzers and the benchmarks need these: GoogleTest
# and Google Benchmark, a PostgreSQL server of their own, the sqlite3 shell, pydicom as a
# second reader, a virtual display, clang with its sanitizer runtimes, FUSE for the
# benchmarks' network share, liburing for the benchmark of opens in flight.
test_packages=(
    git
    sqlite3
    postgresql
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-pydicom python3-numpy python3-pil dcmtk libgdcm-tools
    openjph-tools libjxl-tools
    xvfb xauth
    clang libclang-rt-14-dev
    libfuse3-dev fuse3 liburing-dev
)

# The Debian package: its man page is made from --help, its dependencies from the
# shared libraries the programs link, and lintian checks it.
package_packages=(
    help2man dpkg-dev file lintian
)

wanted=()
[ $# -eq 0 ] && set -- build window test package
for group in "$@"; do
    case $group in
        build) wanted+=("${packages[@]}") ;;
        window) wanted+=("${packages[@]}" "${window_packages[@]}") ;;
        test) wanted+=("${packages[@]}" "${window_packages[@]}" "${test_packages[@]}") ;;
        package) wanted+=("${packages[@]}" "${window_packages[@]}" "${package_packages[@]}") ;;
        *)
            echo "install-deps.sh: unknown group $group (build, window, test or package)" >&2
            exit 2
            ;;
    esac
done

missing=()
for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Runs every test: installs what is missing (the window's Qt 6 among it), builds
# everything with the window, and runs the whole suite (PostgreSQL tests start a
# throwaway server of their own; window tests run on Qt's offscreen platform), as many
# at once as tools/test-jobs.sh says.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/install-deps.sh" test
bash "$top/tools/build.sh" -DDBR_BUILD_GUI=ON
cd "${BUILD_DIR:-$top/build}"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(bash "$top/tools/test-jobs.sh")"

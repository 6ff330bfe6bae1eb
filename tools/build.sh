#!/usr/bin/env bash
# Configures and builds dbrecover into build/ (or $BUILD_DIR): everything, or only the
# targets that $TARGETS names (e.g. TARGETS="dbrecover make_sample"). The tests are
# configured when GoogleTest is installed. Arguments go to the configure step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
if [ -n "${TARGETS:-}" ]; then
    read -r -a targets <<<"$TARGETS"
    cmake --build "$build" --target "${targets[@]}"
else
    cmake --build "$build"
fi

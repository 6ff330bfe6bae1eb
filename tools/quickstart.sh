#!/usr/bin/env bash
# The main job on a sample installation: installs what building and running need,
# builds the program and the sample generator only (tools/test.sh builds the rest),
# makes a sample installation in a temporary folder and rescans it headless, first the
# picture folders, then the medium, printing each run log's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/install-deps.sh" build
TARGETS="dbrecover make_sample" bash "$top/tools/build.sh"
build=${BUILD_DIR:-$top/build}
sample=${1:-$(mktemp -d /tmp/dbrecover-sample.XXXXXX)}

bash "$top/tools/make_sample_installation.sh" "$sample" "$build"

for type in pic medium; do
    echo "== dbrecover --headless --type $type (installation: $sample)"
    status=0
    "$build/app/dbrecover" --headless --registry "$sample/registry.ini" --type "$type" \
        >"$sample/run-$type.log" || status=$?
    tail -n 3 "$sample/run-$type.log"
    echo "exit status $status; run log files in $sample/main/PRG/RecoverLog/"
done

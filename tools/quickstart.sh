#!/usr/bin/env bash
# The main job on a sample installation: installs what building and running the headless
# program need, builds the program, its decoder program and the sample generator only
# (tools/test.sh installs and builds the rest, the window among it), makes a sample
# installation in a temporary folder (or FOLDER) and rescans it headless, first the
# picture folders, then the medium, printing each run log's summary; exits with the
# worse of the two runs' exit statuses.
#
#   tools/quickstart.sh [--with-window] [FOLDER]
#
# --with-window also installs Qt 6 and builds the window program, which `dbrecover`
# without --headless then opens.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
groups=(build)
targets="dbrecover make_sample"
if [ "${1:-}" = "--with-window" ]; then
    groups+=(window)
    targets+=" dbrecover-window"
    shift
fi
bash "$top/tools/install-deps.sh" "${groups[@]}"
TARGETS=$targets bash "$top/tools/build.sh"
build=${BUILD_DIR:-$top/build}
sample=${1:-$(mktemp -d /tmp/dbrecover-sample.XXXXXX)}

bash "$top/tools/make_sample_installation.sh" "$sample" "$build"

worst=0
for type in pic medium; do
    echo "== dbrecover --headless --type $type (installation: $sample)"
    status=0
    "$build/app/dbrecover" --headless --registry "$sample/registry.ini" --type "$type" \
        >"$sample/run-$type.log" || status=$?
    tail -n 3 "$sample/run-$type.log"
    echo "exit status $status; run log files in $sample/main/PRG/RecoverLog/"
    [ $status -le $worst ] || worst=$status
done
exit $worst

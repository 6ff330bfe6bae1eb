#!/usr/bin/env bash
# Makes the README's pictures again: the main window after a picture-folder run on
# a fresh sample installation, under a virtual X display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
sample=$(mktemp -d /tmp/dbrecover-shot.XXXXXX)
bash "$top/tools/make_sample_installation.sh" "$sample" "$build" >/dev/null
mkdir -p "$top/docs"
xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/tools/window_screenshot" "$sample/registry.ini" "$top/docs/window.png" pic
echo "wrote $top/docs/window.png"

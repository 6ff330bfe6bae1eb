#!/usr/bin/env bash
# Makes the README's pictures again, on a fresh sample installation under a virtual
# X display: the main window after a picture-folder run (docs/window.png), and the
# icons that a medium run made, side by side (docs/icons.png).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
sample=$(mktemp -d /tmp/dbrecover-shot.XXXXXX)
bash "$top/tools/make_sample_installation.sh" "$sample" "$build" >/dev/null
mkdir -p "$top/docs"
"$build/app/dbrecover" --headless --registry "$sample/registry.ini" --type medium >/dev/null 2>&1
xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/tools/window_screenshot" "$sample/registry.ini" "$top/docs/window.png" pic
mapfile -t icons < <(find "$sample/main/SMALLPIC" -type f | sort | head -n 8)
QT_QPA_PLATFORM=offscreen "$build/tools/window_screenshot" --montage "$top/docs/icons.png" "${icons[@]}"
echo "wrote $top/docs/window.png and $top/docs/icons.png"
rm -rf "$sample"

#!/usr/bin/env bash
# Makes the README's pictures again, on a fresh sample installation under a virtual
# X display: the main window after a picture-folder run (docs/window.png) and half way
# through one (docs/window-progress.png), the icons that a medium run made, side by side
# (docs/icons.png), and the icons of the same medium files compressed by DCMTK and GDCM
# (docs/icons-compressed.png).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
sample=$(mktemp -d /tmp/dbrecover-shot.XXXXXX)
bash "$top/tools/make_sample_installation.sh" "$sample" "$build" >/dev/null
mkdir -p "$top/docs"
"$build/app/dbrecover" --headless --registry "$sample/registry.ini" --type medium >/dev/null 2>&1
xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/tools/window_screenshot" "$sample/registry.ini" "$top/docs/window.png" pic
# The same run half way through, its progress bar showing (on fresh tables; each file's
# rows committed at once, so that the log and the counters are up to date in the picture).
during=$(mktemp -d /tmp/dbrecover-shot.XXXXXX)
bash "$top/tools/make_sample_installation.sh" "$during" "$build" >/dev/null
printf '\n[Table Engine]\nGroupCommitMs=0\n' >>"$during/registry.ini"
xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/tools/window_screenshot" "$during/registry.ini" "$top/docs/window-progress.png" pic during
rm -rf "$during"
mapfile -t icons < <(find "$sample/main/SMALLPIC" -type f | sort | head -n 8)
QT_QPA_PLATFORM=offscreen "$build/tools/window_screenshot" --montage "$top/docs/icons.png" "${icons[@]}"
# The same files compressed, one codec each in turn (RLE where the codec cannot take
# the image, such as JPEG baseline a 16-bit one; a compressed file stays as it is),
# through `--icon`.
codecs=("dcmcjpeg +e1" "dcmcjpls +el" "gdcmconv --j2k" "dcmcjpeg +eb" "dcmcrle"
        "gdcmconv --j2k --lossy -q 20" "dcmcjpls +en" "dcmcjpeg +el +sv 7")
mapfile -t files < <(find "$sample/medium" -name 'i*.000' -type f | sort | head -n 8)
compressed=()
for i in "${!files[@]}"; do
    out="$sample/c$i.dcm"
    # shellcheck disable=SC2086
    ${codecs[$i]} "${files[$i]}" "$out" >/dev/null 2>&1 ||
        dcmcrle "${files[$i]}" "$out" >/dev/null 2>&1 || cp "${files[$i]}" "$out"  # compressed already
    "$build/app/dbrecover" --registry "$sample/registry.ini" --icon "$out" "$sample/c$i.jpg" >/dev/null
    compressed+=("$sample/c$i.jpg")
done
QT_QPA_PLATFORM=offscreen "$build/tools/window_screenshot" --montage \
    "$top/docs/icons-compressed.png" "${compressed[@]}"
echo "wrote $top/docs/window.png, $top/docs/icons.png and $top/docs/icons-compressed.png"
rm -rf "$sample"

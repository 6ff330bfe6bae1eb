#!/usr/bin/env bash
# Peak memory of a headless picture-folder run over N and 10 x N files (default 20,000 and
# 200,000), each a small file that holds no image, so that the run log's lines are nearly
# all a run keeps: a run whose memory does not grow with its files takes (almost) the same
# peak for both. Prints the two peaks (maximum resident set, /usr/bin/time -v) and their
# difference in MB.
#
#   bash bench/run_log_memory.sh [DBRECOVER] [N]
#
# DBRECOVER: the program (default build/app/dbrecover); the sample generator of its
# build folder makes the installation.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/app/dbrecover}
small=${2:-20000}
build=$(cd "$(dirname "$program")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$top/tools/make_sample_installation.sh" "$work/inst" "$build" >/dev/null
rm -rf "$work/inst/main/PIC"
peak() {
    local count=$1 hex=(0 1 2 3 4 5 6 7 8 9 A B C D E F)
    rm -rf "$work/inst/main/PIC"
    for h1 in "${hex[@]}"; do for h2 in "${hex[@]}"; do
        mkdir -p "$work/inst/main/PIC/$h1/$h2"
    done; done
    python3 - "$work/inst/main/PIC" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
hexd = "0123456789ABCDEF"
for i in range(count):
    folder = os.path.join(root, hexd[i % 16], hexd[(i // 16) % 16])
    with open(os.path.join(folder, "i%07d.000" % i), "wb") as f:
        f.write(b"no image")
PY
    /usr/bin/time -v "$program" --headless --type pic --registry "$work/inst/registry.ini" \
        >/dev/null 2>"$work/time.txt" || true
    awk '/Maximum resident set size/ {print $6}' "$work/time.txt"
}
a=$(peak "$small")
b=$(peak $((small * 10)))
echo "files: $small  peak: $((a / 1024)) MB"
echo "files: $((small * 10))  peak: $((b / 1024)) MB"
echo "difference: $(((b - a) / 1024)) MB"

#!/usr/bin/env bash
# Writes a sample installation into a folder: registry file, PRG/ with the data
# dictionary, Archiv.cfg and recover.ini, a picture-folder tree and a medium folder
# with worm.dat.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
build=${2:-$top/build}
mkdir -p "$dest/main/PRG" "$dest/medium"

gen="$build/tools/make_sample"
if [ -x "$gen" ]; then
    "$gen" "$dest"
else
    # Without the generator: a few real DICOM files from Debian's python3-pydicom.
    src=/usr/lib/python3/dist-packages/pydicom/data/test_files
    n=1
    for f in CT_small.dcm MR_small.dcm JPEG2000.dcm rtplan.dcm; do
        [ -f "$src/$f" ] || continue
        h=$(printf '%X' $((n % 16)))
        mkdir -p "$dest/main/PIC/$h/0"
        cp "$src/$f" "$dest/main/PIC/$h/0/$(printf 'i%07d.000' $n)"
        cp "$src/$f" "$dest/medium/$(printf 'i%07d.000' $n)"
        n=$((n + 1))
    done
    echo "SAMPLE-CD-0001" >"$dest/medium/worm.dat"
fi

[ -f "$top/data/pool.dat" ] && cp "$top/data/pool.dat" "$dest/main/PRG/pool.dat"
printf '%s; the medium drive\r\n' "$dest/medium" >"$dest/main/PRG/Archiv.cfg"
printf '[Settings]\r\ntype=1\r\n' >"$dest/main/PRG/recover.ini"
cat >"$dest/registry.ini" <<REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]
MainDir=$dest/main

[HKEY_CURRENT_USER\\Control Panel\\International]
sShortDate=dd.MM.yyyy
sDate=.

[Table Engine\\Aliases]
dicomdb=sqlite:$dest/main/DB/archive.sqlite
DicomQueue=sqlite:$dest/main/DB/archive.sqlite
REG
echo "sample installation: $dest"

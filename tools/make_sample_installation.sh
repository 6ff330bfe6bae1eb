#!/usr/bin/env bash
# Writes a sample installation into a folder and creates its empty archive tables:
#
#   tools/make_sample_installation.sh DEST [BUILD] [make_sample options...]
#
# BUILD is the build folder (default: build), which must hold tools/make_sample. The
# options go to the generator (see `BUILD/tools/make_sample --help`); without them the
# installation is small and holds every kind of file. Then BUILD/app/dbrecover, when built,
# creates the archive tables named by the installation's registry file.
#
# Installed by the Debian package as /usr/share/dbrecover/make_sample_installation.sh, it
# takes /usr/lib/dbrecover/make_sample and /usr/bin/dbrecover (no BUILD argument).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
dest=${1:?usage: make_sample_installation.sh DEST [BUILD] [make_sample options...]}
shift
build=$top/build
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    build=$1
    shift
fi

gen="$build/tools/make_sample"
app="$build/app/dbrecover"
if [ ! -f "$top/CMakeLists.txt" ] && [ -x "$here/../../lib/dbrecover/make_sample" ]; then
    gen=$(cd "$here/../../lib/dbrecover" && pwd)/make_sample
    app=$(cd "$here/../../bin" && pwd)/dbrecover
fi
if [ ! -x "$gen" ]; then
    echo "make_sample_installation.sh: $gen is missing; build it: ninja -C $build make_sample" >&2
    exit 1
fi
"$gen" "$dest" "$@"

if [ -x "$app" ] && "$app" --help 2>/dev/null | grep -q -- --create-tables; then
    "$app" --create-tables --registry "$dest/registry.ini"
fi
echo "sample installation: $dest"

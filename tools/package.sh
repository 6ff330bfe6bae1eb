#!/usr/bin/env bash
# Makes the Debian package dbrecover_<version>_<arch>.deb in the current folder (or
# $OUT_DIR): an optimised build of the programs (the window among them) and the sample
# generator in build-package/ (or $BUILD_DIR; RelWithDebInfo with Debian's hardening
# flags, stripped in the package), the man page from --help and packaging/dbrecover.h2m
# (help2man), the changelog and the copyright file, the package by CPack with its
# dependencies from the shared libraries the programs link (dpkg-shlibdeps). Checks what
# the package holds, and runs lintian on it: any error or warning fails.
#
#   DBR_MAINTAINER="Name <address>" tools/package.sh [--install-test]
#
# The package's maintainer is $DBR_MAINTAINER, else "$DEBFULLNAME <$DEBEMAIL>" (Debian's
# own settings for it), else the project's address for local builds.
#
# --install-test then installs the package with apt-get, runs `dbrecover --help`, a
# headless rescan of a sample installation made by the installed generator (its medium's
# JPEG frames decoded by the installed decoder program), and removes the package again
# (when it was not installed before).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-package}
out=${OUT_DIR:-$PWD}
installTest=0
[ "${1:-}" = "--install-test" ] && installTest=1

maintainer=${DBR_MAINTAINER:-}
if [ -z "$maintainer" ] && [ -n "${DEBEMAIL:-}" ]; then
    maintainer="${DEBFULLNAME:-dbrecover maintainers} <$DEBEMAIL>"
fi
maintainer=${maintainer:-dbrecover maintainers <dbrecover@pelto-archive.example>}
if ! [[ $maintainer =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]]; then
    echo "package.sh: the maintainer must read \"Name <address>\": $maintainer" >&2
    exit 2
fi

bash "$top/tools/install-deps.sh" package
# The changelog's date is the last commit's: the same sources make the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$top" rev-parse HEAD >/dev/null 2>&1; then
    export SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
fi
# Debian's build flags: hardening (stack protector, fortified functions, read-only
# relocations, bound at start: lintian's hardening-no-bindnow) and build paths left out of
# the programs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBR_BUILD_TESTS=OFF \
    -DDBR_BUILD_GUI=ON -DDBR_DECODER_FAULT_SWITCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DDBR_MODULES_FROM_BUILD=OFF -DDBR_SAMPLE_POOL_DAT=/usr/share/dbrecover/pool.dat \
    "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
    "-DDBR_PACKAGE_MAINTAINER=$maintainer" >/dev/null
cmake --build "$build" --target dbrecover make_sample package-docs
rm -f "$build"/dbrecover_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/dbrecover_*.deb)
[ -f "${debs[0]}" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
deb=$out/$(basename "${debs[0]}")
cp "${debs[0]}" "$deb"

# What the package must hold.
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/dbrecover ./usr/share/dbrecover/pool.dat \
    ./usr/share/dbrecover/make_sample_installation.sh ./usr/lib/dbrecover/make_sample \
    ./usr/lib/dbrecover/dbrecover-decode ./usr/lib/dbrecover/dbrecover-window \
    ./usr/share/applications/dbrecover.desktop ./usr/share/man/man1/dbrecover.1.gz \
    ./usr/share/doc/dbrecover/copyright ./usr/share/doc/dbrecover/changelog.gz; do
    if ! grep -q " $path\$" <<<"$contents"; then
        echo "package.sh: $path is missing from $deb" >&2
        exit 1
    fi
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libsqlite3-0 libpq5 pxlib1 libturbojpeg0 libqt6widgets6 libgdcm3.0; do
    if ! grep -q "\b$lib\b" <<<"$depends"; then
        echo "package.sh: Depends lacks $lib: $depends" >&2
        exit 1
    fi
done
# The man page has what --help lacks.
man=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/dbrecover.1.gz | gzip -dc)
for section in "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    if ! grep -q "^\.SH \"\?$section\"\?\$" <<<"$man"; then
        echo "package.sh: the man page lacks its $section section" >&2
        exit 1
    fi
done
# No error and no warning of lintian; its notes (info tags) are shown too.
if ! lintian --fail-on error,warning --display-info "$deb"; then
    echo "package.sh: lintian found errors or warnings in $deb" >&2
    exit 1
fi
echo "package: $deb"
echo "Maintainer: $(dpkg-deb --field "$deb" Maintainer)"
echo "Depends: $depends"

[ $installTest -eq 1 ] || exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
wasInstalled=0
dpkg-query -W -f='${Status}' dbrecover 2>/dev/null | grep -q "install ok installed" && wasInstalled=1
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
sample=$(mktemp -d /tmp/dbrecover-package.XXXXXX)
status=0
(
    set -e
    /usr/bin/dbrecover --help | grep -q -- --headless
    man -w dbrecover >/dev/null 2>&1 || [ -f /usr/share/man/man1/dbrecover.1.gz ]
    bash /usr/share/dbrecover/make_sample_installation.sh "$sample/inst" >/dev/null
    # Without --headless the program becomes the window program (Qt offscreen here).
    QT_QPA_PLATFORM=offscreen dbrecover --registry "$sample/inst/registry.ini" \
        >/dev/null 2>&1 &
    window=$!
    became=""
    for _ in $(seq 50); do
        became=$(readlink "/proc/$window/exe" || true)
        [ "$became" = /usr/lib/dbrecover/dbrecover-window ] && break
        sleep 0.1
    done
    kill "$window" 2>/dev/null || true
    wait "$window" 2>/dev/null || true
    [ "$became" = /usr/lib/dbrecover/dbrecover-window ]
    for type in pic medium; do
        # Away from the source tree: nothing of it may be needed.
        (cd / && dbrecover --headless --registry "$sample/inst/registry.ini" --type "$type") \
            >"$sample/run-$type.log"
        tail -n 3 "$sample/run-$type.log"
    done
    # The medium's JPEG images had their frames decoded by the installed decoder program.
    grep -q "New Image" "$sample/run-medium.log"
    ! grep -q "Pixel data not decoded" "$sample/run-medium.log"
) || status=$?
rm -rf "$sample"
if [ $wasInstalled -eq 0 ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq dbrecover >/dev/null
fi
if [ $status -ne 0 ]; then
    echo "package.sh: the installed package failed (status $status)" >&2
    exit 1
fi
echo "installed, ran and removed: $deb"

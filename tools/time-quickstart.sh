#!/usr/bin/env bash
# Times the README's first command as a new user meets it: on a fresh Debian 12 root
# (debootstrap, default variant), with the repository's files copied in, as root in a
# chroot. The figure in the README's quick start comes from here.
#
#   sudo tools/time-quickstart.sh [ARGS for quickstart.sh]
#
# Needs root, debootstrap and the network. The bare root is made once into
# build-chroot/base (or $CHROOT_DIR/base) and copied afresh for every run (build-chroot/run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${CHROOT_DIR:-$top/build-chroot}
base=$dir/base
run=$dir/run
mirror=http://deb.debian.org/debian

[ "$(id -u)" -eq 0 ] || { echo "time-quickstart.sh: run it as root" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "time-quickstart.sh: apt-get install debootstrap" >&2; exit 2; }

mounts=(proc sys dev dev/pts)
unmount() {
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        if mountpoint -q "$run/${mounts[i]}"; then umount "$run/${mounts[i]}"; fi
    done
}
trap unmount EXIT

if [ ! -x "$base/bin/bash" ]; then
    debootstrap bookworm "$base" "$mirror"
fi
unmount
for m in "${mounts[@]}"; do
    if mountpoint -q "$run/$m"; then echo "time-quickstart.sh: $run/$m is still mounted" >&2; exit 1; fi
done
rm -rf --one-file-system "$run"
cp -a "$base" "$run"
# The package sources of a fresh installation: the release, its updates and security.
cat >"$run/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
cp /etc/resolv.conf "$run/etc/resolv.conf"
# The repository's files as a clone has them (no build folders).
mkdir -p "$run/src/dbrecover"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$run/src/dbrecover")
for m in "${mounts[@]}"; do mount --bind "/$m" "$run/$m"; done

echo "== bash tools/quickstart.sh $* (fresh Debian 12 root: $run; $(nproc) processors," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg))"
chroot "$run" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /src/dbrecover && TIMEFORMAT="quickstart.sh: %0lR wall, %0lU user, %0lS system" && time bash tools/quickstart.sh "$@"' \
    quickstart "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg);" \
    "packages installed: $(chroot "$run" dpkg-query -W | wc -l) (bare root: $(chroot "$base" dpkg-query -W | wc -l))"

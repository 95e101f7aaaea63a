#!/usr/bin/env bash
# Prints the path of a pristine Debian 12 root as a tarball, made by mmdebstrap (as root) from this
# machine's own apt sources and apt configuration with the given variant, and cached in
# /var/cache/norvia-pristine until those change: the root that the packages are built in (buildd:
# essential packages and build-essential) or tested in (apt: essential packages and apt).
#
# usage: pristine-root.sh buildd|apt
set -euo pipefail
SUITE=bookworm
CACHE=/var/cache/norvia-pristine
variant=$1
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")
arch=$(dpkg --print-architecture)

fail() { echo "pristine root: $*" >&2; exit 1; }

apt_conf=()
for file in /etc/apt/apt.conf.d/*; do
    [ -f "$file" ] && apt_conf+=(--aptopt="$file")
done
sources=$("$repo/tests/rig/host-apt-sources.sh")
key=$( (echo "$SUITE $variant $arch"; echo "$sources"; cat /etc/apt/apt.conf.d/* 2>/dev/null) | sha256sum | cut -c1-16)
tarball=$CACHE/$SUITE-$arch-$variant-$key.tar
if [ ! -s "$tarball" ] && [ "$(id -u)" -ne 0 ]; then
    # A user's suite (the README's commands as a user with sudo) has the root made as root, once.
    sudo -n true 2>/dev/null || fail "no pristine root $tarball: make it once as root (sudo $0 $variant)"
    exec sudo -n "$0" "$variant"
fi
if [ ! -s "$tarball" ]; then
    mkdir -p "$CACHE" || fail "cannot make $CACHE"
    "$repo/tools/install-missing-packages.sh" --unattended --label "pristine root: installing" mmdebstrap >&2
    (
        flock 9
        [ -s "$tarball" ] && exit 0
        echo "pristine root: mmdebstrap --variant=$variant $SUITE, once for this machine's apt set-up" >&2
        rm -f "$tarball.new"
        echo "$sources" | mmdebstrap --quiet --mode=root --variant="$variant" "${apt_conf[@]}" \
            --format=tar "$SUITE" "$tarball.new" - >&2 || fail "mmdebstrap"
        chmod 644 "$tarball.new"
        mv "$tarball.new" "$tarball"
        find "$CACHE" -maxdepth 1 -name "$SUITE-$arch-$variant-*.tar" ! -name "${tarball##*/}" -delete
    ) 9>"$CACHE/$variant.lock"
fi
echo "$tarball"

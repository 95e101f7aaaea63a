#!/usr/bin/env bash
# The root file system of an arm64 or armhf rig guest, made from Debian's packages: the guest's
# Java 17, Poco Foundation and busybox. It is also the sysroot that the cross build links
# against and that the package's dependency scan reads.
#
#   guest-root.sh [--owner UID:GID] ARCH DIR
#       ARCH is arm64 or armhf; the root file system ends up in DIR, owned by UID:GID when given
#
# mmdebstrap makes it once per package set and keeps it as a tarball in $NORVIA_RIG_CACHE
# (default /var/cache/norvia-rig), so a machine that has made it once only unpacks it; DIR
# holds the unpacked copy and DIR.key says which package set it is. Running the packages'
# maintainer scripts needs the architecture's qemu-user-static handler in binfmt_misc, which this
# script registers when it is missing. Needs root: a user's run goes through sudo -n, and the
# unpacked copy is then the user's, as the rest of the build folder. Exits non-zero and says what failed.
set -euo pipefail
owner=
[ "${1:-}" = --owner ] && { owner=$2; shift 2; }
arch=$1 dir=$2

PACKAGES=(mmdebstrap qemu-user-static arch-test)
GUEST_PACKAGES=openjdk-17-jre-headless,libpocofoundation80,busybox-static
SUITE=bookworm
cache=${NORVIA_RIG_CACHE:-/var/cache/norvia-rig}

fail() { echo "guest root FAILED ($arch): $*" >&2; exit 1; }

case "$arch" in
    arm64) qemu=aarch64 ;;
    armhf) qemu=arm ;;
    *) fail "unknown architecture $arch (arm64 or armhf)" ;;
esac
key=$(echo "$SUITE $arch essential $GUEST_PACKAGES" | sha256sum | cut -c1-16)
tarball=$cache/guest-root-$arch-$key.tar
[ -d "$dir" ] && [ "$(cat "$dir.key" 2>/dev/null)" = "$key" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    mkdir -p "$(dirname "$dir")"
    exec sudo -n "$(realpath "$0")" --owner "$(id -u):$(id -g)" "$arch" "$(realpath "$dir")" ||
        fail "needs root or sudo (mmdebstrap runs the packages' scripts in a chroot)"
fi

install_missing_packages() {
    "$(dirname "$(realpath "$0")")/../../tools/install-missing-packages.sh" --unattended --label "guest root: installing" \
        "${PACKAGES[@]}" || fail "installing ${PACKAGES[*]}"
}

# Without binfmt-support nothing registers qemu-user-static's handler: do it from its binfmt.d entry.
register_binfmt() {
    local misc=/proc/sys/fs/binfmt_misc
    # The other architecture's run may mount it at the same moment: its mount is as good.
    [ -e "$misc/register" ] || mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null || [ -e "$misc/register" ] ||
        fail "mount binfmt_misc"
    [ -e "$misc/qemu-$qemu" ] && return 0
    local entry=/usr/lib/binfmt.d/qemu-$qemu.conf
    [ -e "$entry" ] || fail "$entry is missing (package qemu-user-static)"
    # Two scripts may register at once: the second write fails with EEXIST, which is fine.
    cat "$entry" > "$misc/register" 2>/dev/null || [ -e "$misc/qemu-$qemu" ] || fail "registering $entry"
}

mkdir -p "$cache"
(
    flock 9
    [ -s "$tarball" ] && exit 0
    install_missing_packages
    register_binfmt
    echo "guest root: mmdebstrap $SUITE for $arch ($GUEST_PACKAGES), once for this machine"
    started=$SECONDS
    rm -f "$tarball.new"
    # From the host's own package sources ("-": read them from standard input).
    "$(dirname "$(realpath "$0")")/host-apt-sources.sh" | mmdebstrap --quiet --mode=root --variant=essential \
        --architectures="$arch" --format=tar --include="$GUEST_PACKAGES" "$SUITE" "$tarball.new" - \
        || fail "mmdebstrap"
    mv "$tarball.new" "$tarball"
    echo "guest root: made $tarball in $((SECONDS - started)) s"
    # An older package set's tarball is not needed any more.
    find "$cache" -maxdepth 1 -name "guest-root-$arch-*.tar" ! -name "${tarball##*/}" -delete
) 9>"$cache/guest-root-$arch.lock"

rm -rf "$dir" "$dir.key"
mkdir -p "$dir"
tar -C "$dir" -xf "$tarball" --exclude='./dev/*' || fail "unpacking $tarball"
# To dpkg-shlibdeps the sysroot is a package build tree whose DEBIAN/ holds the dependency
# information of its libraries, taken from the packages that installed them.
mkdir -p "$dir/DEBIAN"
cat "$dir"/var/lib/dpkg/info/*.symbols > "$dir/DEBIAN/symbols"
cat "$dir"/var/lib/dpkg/info/*.shlibs > "$dir/DEBIAN/shlibs"
grep -q '^libPocoFoundation 80 ' "$dir/DEBIAN/shlibs" || fail "no dependency information for libPocoFoundation.so.80"
echo "$key" > "$dir.key"
[ -z "$owner" ] || chown -R "$owner" "$dir" "$dir.key"

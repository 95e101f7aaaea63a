#!/usr/bin/env bash
# Builds a source package in a pristine Debian 12 root from its Build-Depends alone, as a normal user:
# sbuild in its unshare mode over a root that mmdebstrap made (pristine-root.sh buildd: essential
# packages and build-essential, nothing else); sbuild unpacks it anew for every build and installs the
# build dependencies from this machine's mirror into it.
#
# Run as root (as CI does), the build runs as the system user norvia-build, which build-user.sh makes
# (through pristine-setup.sh) with ranges of subordinate user and group ids (/etc/subuid, /etc/subgid) that
# unshare maps the root's ids onto; as another user, that user builds, with such ranges (build-user.sh
# gives it some through sudo when it has none).
#
# usage: pristine-build.sh [--profiles P,...] [--var NAME=VALUE]... [--build-path DIR] [--user NAME]
#                          [--host ARCH] DSC OUT_DIR
#   --profiles   build profiles (default none; e.g. nocheck), also set as DEB_BUILD_OPTIONS nocheck
#   --var        an environment variable of the build (TZ, LC_ALL, SOURCE_DATE_EPOCH unset...), also
#                "umask=NNN" for the build's umask
#   --build-path the folder the source is unpacked in inside the root (default /build/norviausb-XXX)
#   --user       as root: the build user (default norvia-build), made by build-user.sh
#   --host       a cross build for that Debian architecture (arm64, armhf) of the architecture-dependent
#                packages alone, with the cross and nocheck profiles
#   OUT_DIR receives the .changes, .buildinfo, the .debs and sbuild's log (build.log)
# Exit status: 0 when the build passed, 1 when it failed (the log's last lines are printed).
set -euo pipefail
{
SUITE=bookworm

fail() { echo "pristine build: $*" >&2; exit 1; }

profiles= build_path= vars=() user_name=norvia-build host=
while [ $# -gt 2 ]; do
    case "$1" in
        --profiles) profiles=$2; shift 2 ;;
        --var) vars+=("$2"); shift 2 ;;
        --build-path) build_path=$2; shift 2 ;;
        --user) user_name=$2; shift 2 ;;
        --host) host=$2; shift 2 ;;
        *) fail "unknown option $1" ;;
    esac
done
[ $# -eq 2 ] || fail "usage: $0 [--profiles P,...] [--var NAME=VALUE]... [--build-path DIR] DSC OUT_DIR"
dsc=$(realpath "$1") out=$2
here=$(dirname "$(realpath "$0")")
arch=$(dpkg --print-architecture)

# As root, the build runs as the build user (pristine-setup.sh, build-user.sh).
. "$here/pristine-setup.sh"
pristine_setup sbuild "$out" norvia-pristine "$user_name"
trap 'rm -rf "$work"' EXIT
tarball=$("$here/pristine-root.sh" buildd)

# --- The build -------------------------------------------------------------------------------------
pristine_copy "$dsc" "$work"

sbuild=(sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$SUITE"
        --no-run-lintian --no-run-piuparts --no-run-autopkgtest --no-apt-upgrade --no-apt-distupgrade
        --nolog --build-dir="$work/out" --jobs="${JOBS:-4}"
        --bd-uninstallable-explainer=apt)
if [ -n "$host" ]; then
    sbuild+=(--build="$arch" --host="$host" --no-arch-all --no-source)
    profiles=${profiles:+$profiles,}cross,nocheck
else
    sbuild+=(--arch="$arch" --arch-all --source)
fi
build_env=()
if [ -n "$profiles" ]; then
    sbuild+=(--profiles="$profiles")
    case ",$profiles," in *,nocheck,*) build_env+=(DEB_BUILD_OPTIONS=nocheck) ;; esac
fi
[ -z "$build_path" ] || sbuild+=(--build-path="$build_path")
umask_value=
for var in "${vars[@]}"; do
    case "$var" in
        umask=*) umask_value=${var#umask=} ;;
        *) build_env+=("$var") ;;
    esac
done
mkdir -p "$work/out"
# sbuild hands the build only the variables its configuration names: the build's variables go in through
# a configuration file of this run.
{
    echo '$build_environment = {'
    for var in "${build_env[@]}"; do
        printf "    '%s' => '%s',\n" "${var%%=*}" "${var#*=}"
    done
    echo '};'
    echo '1;'
} >"$work/sbuildrc"
# sbuild and dpkg-buildpackage (--sanitize-env) set the umask 022 themselves: another reaches
# debian/rules through a wrapper of it, made in the root before the build.
if [ -n "$umask_value" ]; then
    wrapper=$(printf '#!/bin/sh\numask %s\necho "build umask: $(umask)"\nexec "$@"\n' "$umask_value" | base64 -w0)
    sbuild+=("--chroot-setup-commands=sh -c 'echo $wrapper | base64 -d >/usr/local/bin/norvia-umask && chmod 755 /usr/local/bin/norvia-umask'"
            "--debbuildopt=--rules-file=/usr/local/bin/norvia-umask debian/rules")
fi
chmod -R a+rwX "$work"
run=(env SBUILD_CONFIG="$work/sbuildrc" HOME="$work" "${sbuild[@]}" "$work/$(basename "$dsc")")
started=$SECONDS
status=0
(cd "$work" && umask "${umask_value:-022}" && "${as_build_user[@]}" "${run[@]}") >"$out/build.log" 2>&1 || status=$?
echo "pristine build: sbuild exited with $status after $((SECONDS - started)) s" >&2
cp -r "$work/out/." "$out/" 2>/dev/null || true
if [ $status -ne 0 ]; then
    tail -40 "$out/build.log" >&2
    exit 1
fi
exit 0
}

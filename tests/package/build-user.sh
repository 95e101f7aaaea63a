#!/usr/bin/env bash
# As root: makes the system user norvia-build (or the one named), which the packages' builds and tests in a pristine root
# run as (sbuild and autopkgtest in their unshare modes), with ranges of 65,536 subordinate user and
# group ids (/etc/subuid, /etc/subgid) that unshare maps the root's ids onto, and installs uidmap
# (newuidmap, newgidmap), which does that mapping. Prints the user's name.
#
# usage: build-user.sh [NAME]
set -euo pipefail
BUILD_USER=${1:-norvia-build}
here=$(dirname "$(realpath "$0")")

[ "$(id -u)" -eq 0 ] || { echo "build user: needs root" >&2; exit 1; }
"$here/../../tools/install-missing-packages.sh" --unattended --label "build user: installing" uidmap >&2
(
    flock 9
    if ! getent passwd "$BUILD_USER" >/dev/null; then
        useradd --system --create-home --home-dir "/var/lib/$BUILD_USER" --shell /bin/sh "$BUILD_USER"
    fi
    for map in subuid subgid; do
        touch "/etc/$map"
        if ! grep -q "^$BUILD_USER:" "/etc/$map"; then
            # The next free range above every range handed out so far.
            start=$(awk -F: 'BEGIN { end = 100000 } { if ($2 + $3 > end) end = $2 + $3 } END { print end }' \
                "/etc/$map")
            echo "$BUILD_USER:$start:65536" >>"/etc/$map"
        fi
    done
) 9>/run/norvia-build-user.lock
echo "$BUILD_USER"

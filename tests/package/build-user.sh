#!/usr/bin/env bash
# As root: makes the system user norvia-build (or the one named; an existing user gets only the ranges), which the packages' builds and tests in a pristine root
# run as (sbuild and autopkgtest in their unshare modes), with ranges of 65,536 subordinate user and
# group ids (/etc/subuid, /etc/subgid) that unshare maps the root's ids onto, and installs uidmap
# (newuidmap, newgidmap), which does that mapping. Prints the user's name. As another user: gives that
# user such ranges when it has none (through sudo -n), and prints its name.
#
# usage: build-user.sh [NAME]
set -euo pipefail
BUILD_USER=${1:-norvia-build}
here=$(dirname "$(realpath "$0")")

if [ "$(id -u)" -ne 0 ]; then
    # Run as another user, that user is the build user: it needs ranges of its own, which are made
    # (through sudo, as root) only when it has none.
    me=$(id -un)
    "$here/../../tools/install-missing-packages.sh" --unattended --label "build user: installing" uidmap >&2
    if ! grep -q "^$me:" /etc/subuid 2>/dev/null || ! grep -q "^$me:" /etc/subgid 2>/dev/null; then
        sudo -n "$(realpath "$0")" "$me" >/dev/null ||
            { echo "build user: $me has no subordinate id ranges, and sudo -n cannot make them" >&2; exit 1; }
    fi
    echo "$me"
    exit 0
fi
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

#!/usr/bin/env bash
# Runs the package's postinst and postrm against a private copy of /etc and /run (a mount
# namespace), so that the group they create and the udev reload they ask for can be checked
# without touching this machine. udevadm is a stand-in that logs its arguments and fails.
#
# usage: maintainer_scripts.sh SCRATCH_DIR POSTINST POSTRM
# Exits 77 (skipped) without root or without mount namespaces.
set -euo pipefail
scratch=$1 postinst=$2 postrm=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${IN_NAMESPACE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root to copy /etc"; exit 77; }
    unshare --mount true 2>/dev/null || { echo "no mount namespaces here"; exit 77; }
    rm -rf "$scratch"
    mkdir -p "$scratch"
    IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

cp -a /etc "$scratch/etc"
mount --bind "$scratch/etc" /etc
mkdir "$scratch/run"
mount --bind "$scratch/run" /run
mkdir "$scratch/bin"
cat >"$scratch/bin/udevadm" <<END
#!/bin/sh
echo "\$*" >>"$scratch/udevadm.log"
exit 1
END
chmod +x "$scratch/bin/udevadm"
export PATH=$scratch/bin:$PATH
getent group ups >/dev/null && groupdel ups

run() {  # run SCRIPT ARGUMENT: the script must succeed
    echo "--- $(basename "$1") $2"
    local status=0
    sh "$1" "$2" || status=$?
    [ $status -eq 0 ] || fail "$(basename "$1") $2 exited with $status"
}
ups_group() { grep '^ups:' /etc/group || true; }

# Without udev running: the group is created as a system group; udev is left alone.
run "$postinst" configure
group=$(ups_group)
[ -n "$group" ] || fail "postinst did not create the group ups"
gid=$(cut -d: -f3 <<<"$group")
sys_gid_max=$(awk '$1 == "SYS_GID_MAX" { print $2 }' /etc/login.defs)
[ "$gid" -le "${sys_gid_max:-999}" ] || fail "group ups has GID $gid, not a system GID"
[ ! -e "$scratch/udevadm.log" ] || fail "udevadm called without udev running: $(cat "$scratch/udevadm.log")"

# Upgrade with udev running and udevadm failing: the group is kept as it is, the install succeeds.
mkdir /run/udev
run "$postinst" configure
[ "$(ups_group)" = "$group" ] || fail "second postinst changed the group: $(ups_group)"
grep -qx 'control --reload-rules' "$scratch/udevadm.log" || fail "postinst did not reload the udev rules"

# Removal reloads the rules again and leaves the group.
: >"$scratch/udevadm.log"
run "$postrm" remove
grep -qx 'control --reload-rules' "$scratch/udevadm.log" || fail "postrm did not reload the udev rules"
[ "$(ups_group)" = "$group" ] || fail "postrm changed or removed the group: $(ups_group)"
run "$postrm" purge
[ "$(ups_group)" = "$group" ] || fail "postrm purge changed or removed the group: $(ups_group)"
echo "maintainer scripts: OK"

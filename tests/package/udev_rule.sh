#!/usr/bin/env bash
# The udev rule, run by udev's own rule engine (udevadm test) on the hiddev nodes of a made-up USB tree:
# which nodes it gives to the group ups with mode 0660 and tags for systemd, and which it leaves alone.
#
# usage: udev_rule.sh [--as-nobody] RULE RECORD
#   RULE    the rule file, e.g. packaging/60-norvia-ups.rules
#   RECORD  the USB tree in umockdev-record format (udev/hiddev-nodes.umockdev): umockdev lays it out as
#           a sysfs tree
#   --as-nobody  runs the same as the user nobody (only as root: exits 77 otherwise)
#
# Each node's udevadm test runs in a mount namespace of its own (a user namespace too when not root), in
# which that tree is /sys, /dev, /run and the rules folders are empty tmpfs (so nothing of this machine's
# udev is touched and only this rule is read), and /etc/group has a group ups. As root, the node is made
# in that /dev first (root:root 0600) and its group and mode afterwards are what udev set on it; as
# another user, who may make no device node, the rule's GROUP and MODE lines in udevadm's log say it.
set -euo pipefail

if [ "${1:-}" = --as-nobody ]; then
    shift
    [ "$(id -u)" -eq 0 ] || { echo "skip: --as-nobody needs root"; exit 77; }
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp TMPDIR=/tmp)
    "${as_nobody[@]}" test -r "$1" -a -r "$2" -a -x "$0" ||
        { echo "skip: nobody may not read $1, $2 or $0"; exit 77; }
    exec "${as_nobody[@]}" "$0" "$@"
fi

# One node's udevadm test, inside the namespace: udev_rule.sh --in-namespace RULE NODE SCRATCH UPS_GID
if [ "${1:-}" = --in-namespace ]; then
    rule=$2 node=$3 scratch=$4 ups_gid=$5
    # (unshare has made every mount private: none of these reaches this machine's mounts)
    for dir in /etc/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
        [ ! -d "$dir" ] || mount -t tmpfs none "$dir"
    done
    cp "$rule" /etc/udev/rules.d/60-norvia-ups.rules
    { grep -v '^ups:' /etc/group; echo "ups:x:$ups_gid:"; } >"$scratch/group"
    mount --bind "$scratch/group" /etc/group
    mount --bind "$UMOCKDEV_DIR/sys" /sys
    mount -t tmpfs none /run
    touch "$scratch/null"
    mount --bind /dev/null "$scratch/null"
    mount -t tmpfs none /dev
    touch /dev/null
    mount --bind "$scratch/null" /dev/null
    mkdir /dev/usb
    devnum=$(sed -n 's/^MINOR=//p' "/sys/class/usbmisc/$node/uevent")
    # Only root outside may make a device node (it fails in a user namespace).
    mknod -m 0600 "/dev/usb/$node" c 180 "$devnum" 2>"$scratch/mknod.txt" || true
    # The tree is a plain folder, not sysfs: sd-device is told not to insist on sysfs.
    SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test "/sys/class/usbmisc/$node" >"$scratch/$node.log" 2>&1
    if [ -c "/dev/usb/$node" ]; then
        stat -c 'node %G %a' "/dev/usb/$node" >>"$scratch/$node.log"
    fi
    exit 0
fi

rule=$(realpath "$1") record=$(realpath "$2") script=$(realpath "$0")
for tool in udevadm umockdev-run unshare; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (packages udev, umockdev, util-linux)" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# As root the node's group and mode after the test count too (the node is there for udev to change).
namespace=(unshare --mount) node_effect_ups=" node" node_effect_none=untouched
if [ "$(id -u)" -ne 0 ]; then
    namespace=(unshare --user --map-root-user --mount) node_effect_ups="" node_effect_none=""
elif ! unshare --mount true 2>/dev/null && [ "$(awk '{ print $1 $2 $3 }' /proc/self/uid_map)" != 004294967295 ]; then
    # Root of a user namespace inside a chroot (autopkgtest's unshare testbed): its / is no mount point,
    # so its mount namespace keeps the propagation it has (its own namespace's, private already), and it
    # may make no device node.
    namespace=(unshare --mount --propagation unchanged) node_effect_ups="" node_effect_none=""
fi
"${namespace[@]}" true 2>/dev/null || { echo "skip: this user may not make a mount namespace"; exit 77; }
# The gid that ups has on this machine, else one that no group has.
ups_gid=$(getent group ups | cut -d: -f3) || true
if [ -z "$ups_gid" ]; then
    ups_gid=990
    while getent group "$ups_gid" >/dev/null; do ups_gid=$((ups_gid - 1)); done
fi

failures=0
# node, whether the rule is for it, and what it is
while read -r node expected what; do
    umockdev-run -d "$record" -- env -u LD_PRELOAD "${namespace[@]}" \
        "$script" --in-namespace "$rule" "$node" "$scratch" "$ups_gid" </dev/null ||
        { echo "FAIL $node: udevadm test did not run"; failures=$((failures + 1)); continue; }
    log=$scratch/$node.log
    ours="$node: /etc/udev/rules.d/60-norvia-ups.rules:[0-9]+"
    seen=()
    grep -Eq "^$ours GROUP $ups_gid$" "$log" && seen+=(group)
    grep -Eq "^$ours MODE 0660$" "$log" && seen+=(mode)
    grep -Eq '^(CURRENT_)?TAGS=.*:systemd:' "$log" && seen+=(tag)
    if grep -q '^node ' "$log"; then
        node_line=$(grep '^node ' "$log")
        [ "$node_line" = "node ups 660" ] && seen+=(node)
        [ "$node_line" = "node root 600" ] && seen+=(untouched)
    fi
    if [ "$expected" = ups ]; then want="group mode tag$node_effect_ups"; else want=$node_effect_none; fi
    if [ "${seen[*]:-}" = "$want" ]; then
        echo "ok   $node ($what): ${seen[*]:-nothing}"
    else
        echo "FAIL $node ($what): expected ${want:-nothing}, saw ${seen[*]:-nothing}:"
        grep -v '^Reading rules file\|^Trying to open' "$log" | sed 's/^/     | /'
        failures=$((failures + 1))
    fi
done <<'CASES'
hiddev0 ups  a Norvia UPS on the root hub
hiddev1 none another vendor's HID device behind a Norvia hub
hiddev2 ups  a Norvia UPS behind another vendor's hub
CASES
[ $failures -eq 0 ] || { echo "FAIL: $failures of the nodes"; exit 1; }
echo "package_udev_rule: OK ($(id -un))"

#!/bin/busybox sh
# /bin/rig-exit of an Arm guest: QEMU's virt machine has no debug-exit port, so the guest prints
# its exit code for run-rig.sh and powers off.
#   rig-exit CODE
echo "RIG EXIT ${1:-0}"
sync
/bin/busybox poweroff -f

#!/bin/busybox sh
# /init of the rig's virtual machine: mounts what the rig needs, loads the USB,
# HID and 9p modules (with as many dummy USB controllers as rigudcs=N on the
# kernel command line says, default 1), mounts the host's exports and runs the
# job that the kernel command line names (rigjob=..., rigdir=<the rig's folder
# in the build folder>).
# The machine ends through rig-exit with the job's exit code.
/bin/busybox --install -s /bin
export PATH=/bin

fail() {
    echo "RIG FAIL: $*"
    /bin/rig-exit 90
    exit 1
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run

# rigudcs=N on the kernel command line: N dummy USB controllers (one bus and one device port each).
udcs=1
for word in $(cat /proc/cmdline); do
    case "$word" in
        rigudcs=*) udcs=${word#rigudcs=} ;;
    esac
done
while read -r module; do
    arguments=
    [ "$module" = dummy_hcd.ko ] && arguments="num=$udcs"
    insmod "/modules/$module" $arguments || fail "insmod $module $arguments"
done < /modules/load-order
mount -t configfs configfs /sys/kernel/config || fail "mount configfs"

export9p() {
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose "$1" "$2" || fail "mount 9p $1 on $2"
}
export9p usr /usr
export9p javaconf /etc/java-17-openjdk
export9p build /build

for word in $(cat /proc/cmdline); do
    case "$word" in
        rigjob=*) job=${word#rigjob=} ;;
        rigdir=*) dir=${word#rigdir=} ;;
    esac
done
[ -n "$job" ] && [ -n "$dir" ] || fail "no rigjob= or rigdir= on the kernel command line"

sh "/build/$dir/guest-job.sh" "$job" "/build/$dir"
code=$?
/bin/rig-exit "$code"

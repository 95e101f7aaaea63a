#!/usr/bin/env bash
# The kernel rig: the library against a real kernel hiddev node, in a QEMU virtual
# machine whose dummy USB controller carries a gadget playing the UPS.
#
#   run-rig.sh --build BUILD_DIR --rig-dir RIG_BUILD_DIR [--prepare | --smoke | --bench | --soak N | --gadget-end] [--smp N]
#              [--other-first] [--soak-exchanges N]
#              [--arch amd64 | --arch arm64|armhf --guest-root DIR [--library-deb DEB]]
#
#   BUILD_DIR       the build folder (libNorviaUsb.so, norvia-host.jar); the guest sees it read-only
#   RIG_BUILD_DIR   this folder's build output (gadget, C client, rig-exit on x86, guest scripts, rig-tests.jar),
#                   inside BUILD_DIR
#   (default)       boot and run the JUnit classes of real-device tests (with a soak of 1,000 exchanges)
#   --prepare       only install what is missing and build the kernel and initramfs cache
#   --smoke         boot and run the C client's exchanges only
#   --bench         boot and print the exchange benchmark (library from Java against plain ioctls)
#   --soak N        boot and run the soak alone: N exchanges through the library from Java while the
#                   gadget sends a report of its own every 50 ms
#   --gadget-end    boot, kill the gadget and check that the guest's job says how it ended
#   --smp N         guest CPUs (default 1)
#   --other-first   another vendor's HID device (the kernel's HID gadget function on a second dummy
#                   controller) is plugged in first and takes hiddev0, so the UPS is hiddev1; the JUnit
#                   run adds the tests that unplug and replug the two in turn
#   --soak-exchanges N  the JUnit run's soak has N exchanges (default 1,000)
#   --arch ARCH     the guest's architecture (default amd64): amd64 boots on QEMU's PC with the host's
#                   /usr; arm64 and armhf boot on QEMU's virt machine with their own root file system
#                   (--guest-root, made by guest-root.sh) and a BUILD_DIR of the cross build
#   --library-deb DEB   the library from this package (libnorviausb-jni of the guest's architecture)
#                   in place of BUILD_DIR's: --prepare unpacks the package into the guest root, a boot
#                   checks that the guest root holds that package's file, and the guest's job that the
#                   JVM loaded it from there (its path and SHA-256)
#
# Needs root (or sudo) only to install missing Debian packages. What it fetches and builds is
# cached in BUILD_DIR/rig-cache: Debian's current kernel package (downloaded, never installed),
# its vmlinux and the modules the rig loads, and the initramfs. Exits non-zero and says what failed.
set -euo pipefail

PACKAGES=(busybox-static cpio kmod xz-utils)
# Modules the guest loads; modprobe resolves what each needs, in order.
MODULES=(dummy_hcd libcomposite usb_f_fs usb_f_hid hid_generic usbhid virtio_pci 9pnet_virtio 9p)
BOOT_TIMEOUT_S=${RIG_TIMEOUT_S:-840}  # beyond the guest's own JVM limit (600 s) and boot

build_dir= rig_dir= job=test smp=1 arch=amd64 guest_root= soak= other_first= library_deb=
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build_dir=$2; shift ;;
        --rig-dir) rig_dir=$2; shift ;;
        --prepare) job=prepare ;;
        --smoke) job=smoke ;;
        --bench) job=bench ;;
        --soak) job=soak soak=$2; shift ;;
        --soak-exchanges) soak=$2; shift ;;
        --other-first) other_first=1 ;;
        --gadget-end) job=gadget-end ;;
        --smp) smp=$2; shift ;;
        --arch) arch=$2; shift ;;
        --guest-root) guest_root=$2; shift ;;
        --library-deb) library_deb=$2; shift ;;
        *) echo "run-rig.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

# A JVM in the guest that runs a soak of a given count has 600 s and a tenth of a second more per exchange.
[ -n "$soak" ] && BOOT_TIMEOUT_S=${RIG_TIMEOUT_S:-$((840 + soak / 10))}

fail() {
    echo "kernel rig FAILED: $*" >&2
    exit 1
}

[ -n "$build_dir" ] && [ -n "$rig_dir" ] || fail "usage: run-rig.sh --build BUILD_DIR --rig-dir RIG_BUILD_DIR [...]"
build_dir=$(realpath "$build_dir")
rig_dir=$(realpath "$rig_dir")
case "$rig_dir/" in
    "$build_dir"/*) rig_in_guest=${rig_dir#"$build_dir"/} ;;
    *) fail "$rig_dir is not inside $build_dir" ;;
esac
cache=$build_dir/rig-cache

# What differs between the guest architectures: Debian's kernel package (the metapackage that names
# the current one), the QEMU machine, the console and what the guest's /usr is.
case "$arch" in
    amd64)
        PACKAGES+=(qemu-system-x86)
        kernel_metapackage=linux-image-amd64 kernel_flavour=
        qemu=(qemu-system-x86_64 -accel tcg -device isa-debug-exit,iobase=0xf4,iosize=0x04)
        console=ttyS0
        # Under TCG on a busy host the kernel's early check that the timer interrupt arrives can fail
        # ("IO-APIC + timer doesn't work!") and panic the boot: a virtual machine skips that check.
        kernel_args=no_timer_check
        guest_usr=/usr guest_java_conf=/etc/java-17-openjdk
        ;;
    arm64|armhf)
        PACKAGES+=(qemu-system-arm)
        [ -n "$guest_root" ] && [ -d "$guest_root/usr" ] || fail "--arch $arch needs --guest-root DIR (guest-root.sh $arch DIR)"
        guest_root=$(realpath "$guest_root")
        guest_usr=$guest_root/usr guest_java_conf=$guest_root/etc/java-17-openjdk
        console=ttyAMA0
        kernel_args=
        if [ "$arch" = arm64 ]; then
            # The unsigned package carries the uncompressed Image that QEMU boots directly.
            kernel_metapackage=linux-image-arm64 kernel_flavour=-unsigned
            qemu=(qemu-system-aarch64 -machine virt -cpu cortex-a72 -accel tcg)
        else
            # A zImage for Cortex-A15 class cores with LPAE; QEMU supplies the device tree.
            kernel_metapackage=linux-image-armmp-lpae kernel_flavour=
            qemu=(qemu-system-arm -machine virt -cpu cortex-a15 -accel tcg)
        fi
        ;;
    *) fail "unknown --arch $arch (amd64, arm64 or armhf)" ;;
esac
[ -z "$library_deb" ] || [ -n "$guest_root" ] || fail "--library-deb goes with --guest-root"
mkdir -p "$cache"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

install_missing_packages() {
    "$(dirname "$(realpath "$0")")/../../tools/install-missing-packages.sh" --unattended --label "kernel rig: installing" \
        "${PACKAGES[@]}" || fail "installing ${PACKAGES[*]}"
}

# apt for the guest's architecture: the host's own for amd64; for another architecture, a private
# package list in the cache, so that the host's apt configuration stays as it is.
guest_apt() {
    local tool=$1
    shift
    if [ "$arch" = amd64 ]; then
        "$tool" "$@"
        return
    fi
    local state=$cache/apt-$arch
    mkdir -p "$state/lists/partial" "$state/archives/partial"
    [ -s "$state/sources.list" ] || "$(dirname "$(realpath "$0")")/host-apt-sources.sh" > "$state/sources.list"
    "$tool" -o APT::Architecture="$arch" -o APT::Architectures::="$arch" \
        -o Dir::State::Lists="$state/lists" -o Dir::State::status=/dev/null -o Dir::Cache="$state" \
        -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent "$@"
}

# Updates the host's package lists, or the guest architecture's own.
update_guest_lists() {
    if [ "$arch" = amd64 ]; then as_root apt-get update -q; else guest_apt apt-get update -q; fi
}

current_kernel_package() {
    local package
    package=$(guest_apt apt-cache depends "$kernel_metapackage" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    [ -n "$package" ] && echo "$package$kernel_flavour"
}

# The kernel: BUILD_DIR/rig-cache/<package>/{vmlinux,version,modules/,load-order}.
prepare_kernel() {
    local package
    package=$(current_kernel_package) || true
    if [ -z "$package" ]; then
        update_guest_lists || fail "apt-get update ($arch)"
        package=$(current_kernel_package) || true
    fi
    [ -n "$package" ] || fail "apt-cache depends $kernel_metapackage names no kernel package"
    kernel=$cache/$package
    # The cache holds the modules that this list named when it was made.
    [ "$(cat "$kernel/ready" 2>/dev/null)" = "${MODULES[*]}" ] && return 0

    echo "kernel rig: fetching $package"
    local work=$cache/download
    rm -rf "$work" "$kernel"
    mkdir -p "$work" "$kernel/modules"
    chmod 777 "$work"  # apt-get download writes as _apt when it can
    (cd "$work" && guest_apt apt-get download -q "$package" </dev/null) \
        || { update_guest_lists && (cd "$work" && guest_apt apt-get download -q "$package" </dev/null); } \
        || fail "apt-get download $package"
    dpkg-deb -x "$work"/"$package"_*.deb "$work/tree" || fail "dpkg-deb -x $package"

    local version
    version=$(ls "$work/tree/lib/modules")
    echo "$version" > "$kernel/version"
    local image offset
    image=$(ls "$work"/tree/boot/vmlinuz-*)
    if [ "$arch" = amd64 ]; then
        # vmlinux is the XZ stream inside vmlinuz; booted through QEMU's PVH entry it saves the real-mode set-up.
        offset=$(LC_ALL=C grep -abo $'\xfd7zXZ' "$image" | head -1 | cut -d: -f1)
        [ -n "$offset" ] || fail "no XZ stream in $image"
        tail -c +$((offset + 1)) "$image" | xz -dc --single-stream > "$kernel/vmlinux" 2>/dev/null || true
        [ "$(head -c 4 "$kernel/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || fail "vmlinux from $image is no ELF"
    else
        # QEMU's virt machine boots the arm64 Image and the armhf zImage as they are.
        cp "$image" "$kernel/vmlinux"
    fi

    depmod -b "$work/tree" "$version" || fail "depmod"
    local module line path
    for module in "${MODULES[@]}"; do
        modprobe -d "$work/tree" -S "$version" --show-depends "$module" || fail "no module $module in $package"
    done | while read -r line path _; do
        [ "$line" = insmod ] || continue
        local name=${path##*/}
        grep -qx "$name" "$kernel/load-order" 2>/dev/null && continue
        cp "$path" "$kernel/modules/$name"
        echo "$name" >> "$kernel/load-order"
    done
    [ -s "$kernel/load-order" ] || fail "no modules resolved"
    rm -rf "$work"
    echo "${MODULES[*]}" > "$kernel/ready"
    # An older kernel package's cache is not needed any more.
    find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'linux-image-*' ! -name "$package" -exec rm -rf {} +
}

# The initramfs: busybox, rig-exit, /init and the modules; rebuilt when one of them changes.
prepare_initramfs() {
    initramfs=$kernel/initramfs.cpio
    local busybox=/bin/busybox rig_exit=$rig_dir/rig-exit
    if [ "$arch" != amd64 ]; then
        busybox=$guest_root/usr/bin/busybox
        rig_exit=$(dirname "$0")/guest-exit-poweroff.sh
    fi
    [ -e "$busybox" ] || fail "no busybox at $busybox"
    local key
    key=$(cat "$busybox" "$rig_exit" "$rig_dir/guest-init.sh" "$kernel/load-order" | sha256sum | cut -d' ' -f1)
    [ -e "$initramfs" ] && [ "$(cat "$initramfs.key" 2>/dev/null)" = "$key" ] && return 0

    echo "kernel rig: building the initramfs"
    local root=$cache/initramfs-root
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,usr,build,etc/java-17-openjdk,modules}
    cp "$busybox" "$root/bin/busybox"
    cp "$rig_exit" "$root/bin/rig-exit"
    cp "$rig_dir/guest-init.sh" "$root/init"
    chmod 755 "$root/init"
    ln -s usr/lib "$root/lib"
    ln -s usr/lib64 "$root/lib64"
    cp "$kernel"/modules/*.ko "$root/modules/"
    cp "$kernel/load-order" "$root/modules/load-order"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$initramfs.new" || fail "cpio"
    mv "$initramfs.new" "$initramfs"
    echo "$key" > "$initramfs.key"
    rm -rf "$root"
}

boot() {
    local log=$rig_dir/kernel-rig-$job$soak${other_first:+-other-first}-smp$smp.log
    echo "kernel rig: booting $(cat "$kernel/version") ($arch) under QEMU (TCG, $smp CPU(s)), job $job${other_first:+ with another HID device first}; log $log"
    local started=$SECONDS status
    set +e
    timeout --kill-after=5 "$BOOT_TIMEOUT_S" "${qemu[@]}" \
        -m 1G -smp "$smp" -nographic -nic none -no-reboot \
        -kernel "$kernel/vmlinux" -initrd "$initramfs" \
        -append "console=$console $kernel_args panic=-1 loglevel=4 rdinit=/init rigjob=$job rigdir=$rig_in_guest${soak:+ rigsoak=$soak}${library_deb:+ riglib=/${library_path%/*} riglibsha=$library_sha}${other_first:+ rigudcs=2 rigother=1}" \
        -virtfs local,path="$guest_usr",mount_tag=usr,security_model=none,readonly=on \
        -virtfs local,path="$guest_java_conf",mount_tag=javaconf,security_model=none,readonly=on \
        -virtfs local,path="$build_dir",mount_tag=build,security_model=none,readonly=on \
        </dev/null 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    set -e
    local took=$((SECONDS - started))
    # An x86 guest's code c comes back as QEMU's status 2c + 1; an Arm guest prints its code and
    # powers off (QEMU's status 0), so 1 stands for success there as well.
    if [ "$arch" != amd64 ] && [ "$status" -eq 0 ]; then
        local code
        code=$(grep -a -o '^RIG EXIT [0-9]*' "$log" | tail -1 | cut -d' ' -f3)
        status=$(( ${code:-127} * 2 + 1 ))
    fi
    case "$status" in
        1)
            echo "kernel rig: job $job${other_first:+ with another HID device first} passed with $smp CPU(s) in $took s"
            [ "$job" = bench ] && grep -a '^BENCH' "$log" | tr -d '\r'
            grep -a '^rig: soak:' "$log" | tr -d '\r' || true
            return 0
            ;;
        124|137) fail "no result within $BOOT_TIMEOUT_S s (job $job, $smp CPU(s)); the guest's console is in $log" ;;
        *)
            local what
            what=$( (grep -a '^RIG FAIL' "$log"; grep -a -o '[^ ]*() \[X\].*' "$log") | tr -d '\r' | head -6 | tr '\n' ' ')
            [ -n "$what" ] || what="the guest ended without its result (QEMU status $status)"
            fail "job $job with $smp CPU(s): $what; the guest's console is in $log"
            ;;
    esac
}

# The package's library: its path in the package (usr/lib/<triplet>/jni/libNorviaUsb.so) and its SHA-256.
package_library() {
    library_path=$(dpkg-deb -c "$library_deb" | grep -o '\./[^ ]*/libNorviaUsb\.so$' | cut -c3-) ||
        fail "$library_deb holds no libNorviaUsb.so"
    library_sha=$(dpkg-deb --fsys-tarfile "$library_deb" | tar -xOf - "./$library_path" | sha256sum | cut -d' ' -f1)
}

# Unpacks the package into the guest root, keeping the root's own links (its /lib is one to usr/lib).
unpack_library_package() {
    dpkg-deb --fsys-tarfile "$library_deb" | tar -x --keep-directory-symlink -C "$guest_root" ||
        fail "unpacking $library_deb into $guest_root"
    echo "kernel rig: unpacked $(basename "$library_deb") into $guest_root"
}

# Fails unless the guest root holds the package's library.
check_guest_library() {
    local sha
    sha=$(sha256sum "$guest_root/$library_path" 2>/dev/null | cut -d' ' -f1)
    [ "$sha" = "$library_sha" ] ||
        fail "$guest_root/$library_path is not the file of $library_deb (run the rig's --prepare with it)"
    echo "kernel rig: the guest's library is /$library_path of $(basename "$library_deb"), sha256 $library_sha"
}

install_missing_packages
# The JUnit console launcher is Java and the same for every guest; an Arm guest's /usr is its own.
if [ "$arch" != amd64 ] && [ ! -e "$guest_usr/share/java/junit-platform-console-standalone.jar" ]; then
    cp /usr/share/java/junit-platform-console-standalone.jar "$guest_usr/share/java/" \
        || fail "no /usr/share/java/junit-platform-console-standalone.jar (package junit5)"
fi
(
    flock 9
    prepare_kernel
    prepare_initramfs
    echo "$kernel" > "$cache/current"
) 9>"$cache/lock"
kernel=$(cat "$cache/current")
initramfs=$kernel/initramfs.cpio
if [ -n "$library_deb" ]; then
    package_library
    [ "$job" = prepare ] && unpack_library_package
    check_guest_library
fi
[ "$job" = prepare ] && { echo "kernel rig: kernel and initramfs ready in $kernel"; exit 0; }

for file in ups-gadget hid-exchange guest-job.sh; do
    [ -e "$rig_dir/$file" ] || fail "$rig_dir/$file is missing: build the rig first"
done
boot

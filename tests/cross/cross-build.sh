#!/usr/bin/env bash
# Cross-builds the library, its package's install tree and the rig guest's programs for one Debian
# architecture, with the native build's warnings turned into errors, and checks what came out.
#
# usage: cross-build.sh SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE SYSROOT ELF_TYPE
#   SYSROOT    the target's root file system (tests/rig/guest-root.sh)
#   ELF_TYPE   what file(1) says of the target's shared objects, e.g. "ELF 32-bit LSB shared object, ARM, EABI5"
set -euo pipefail
source_dir=$1 build_dir=$2 toolchain=$3 sysroot=$4 elf_type=$5

fail() { echo "FAIL: $*" >&2; exit 1; }

log=$build_dir.log
started=$SECONDS
{
    cmake -S "$source_dir" -B "$build_dir" --toolchain "$toolchain" -DNORVIA_SYSROOT="$sysroot" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
    cmake --build "$build_dir" -j2
} >"$log" 2>&1 || { cat "$log"; fail "the cross build failed (warnings count as errors)"; }
# The compiler's warnings are errors; the linker's are not, so look for them.
if grep -i 'warning:' "$log"; then
    fail "the cross build printed warnings (above; whole log in $log)"
fi
echo "cross build in $((SECONDS - started)) s: $build_dir"

library=$build_dir/libNorviaUsb.so
description=$(file -b "$library")
echo "libNorviaUsb.so: $description"
[[ $description == "$elf_type"* ]] || fail "libNorviaUsb.so is not a $elf_type"
for program in ups-gadget hid-exchange; do
    description=$(file -b "$build_dir/tests/rig/$program")
    [[ $description == *"statically linked"* && $description == *"${elf_type#*object, }"* ]] ||
        fail "the rig's $program is not a static program for the target: $description"
done
# Linked against the target's Poco Foundation by its soname, and without a path into the sysroot.
needed=$(readelf -d "$library" | awk '/\(NEEDED\)/ { print $NF }' | tr -d '[]' | sort | tr '\n' ' ')
echo "needs: $needed"
[[ " $needed" == *" libPocoFoundation.so.80 "* ]] || fail "libNorviaUsb.so does not need libPocoFoundation.so.80"
if readelf -d "$library" | grep -E '\((RPATH|RUNPATH)\)'; then
    fail "libNorviaUsb.so carries a run-time search path"
fi
echo "cross build: OK"

#!/usr/bin/env bash
# The architecture-dependent packages of one foreign architecture, cross-built from the source package
# in a pristine root (pristine-build.sh --host ARCH: the cross and nocheck profiles), beside the
# architecture-independent packages and the source of the native build: the set a machine of that
# architecture installs, for package_deb.sh to check.
#
# usage: package-cross.sh ARCH DSC NATIVE_DEB_DIR OUT_DIR
set -euo pipefail
arch=$1 dsc=$(realpath "$2") native=$(realpath "$3") out=$4
here=$(dirname "$(realpath "$0")")

"$here/../package/pristine-build.sh" --host "$arch" "$dsc" "$out"
out=$(realpath "$out")
for file in "$native"/*_all.deb "$native"/*.dsc "$native"/*.orig.tar.* "$native"/*.debian.tar.*; do
    ln -sf "$file" "$out/"
done
ls "$out"

#!/usr/bin/env bash
# The pristine build sees a build dependency that debian/control leaves out: the source package with
# PACKAGE removed from Build-Depends fails to build in the pristine root, and the build's log names
# PACKAGE (the build's own message for what is missing).
#
# usage: missing-build-depends.sh DSC PACKAGE SCRATCH_DIR
set -euo pipefail
dsc=$(realpath "$1") package=$2 scratch=$3
here=$(dirname "$(realpath "$0")")

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
dpkg-source --extract "$dsc" "$scratch/without" >/dev/null
control=$scratch/without/debian/control
grep -Eq "^ +$package( |,)" "$control" || fail "debian/control has no Build-Depends line $package"
sed -i -E "/^ +$package( |,)/d" "$control"
! grep -q "$package" <(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$control") || fail "$package is still in Build-Depends"
(cd "$scratch" && dpkg-source --build without >/dev/null 2>&1) || fail "dpkg-source of the changed source"
status=0
"$here/pristine-build.sh" --profiles nocheck "$(ls "$scratch"/norviausb_*.dsc)" "$scratch/build" >/dev/null 2>&1 ||
    status=$?
[ $status -ne 0 ] || fail "the build without $package in Build-Depends passed"
grep -F -- "$package" "$scratch/build/build.log" | grep -v '^Build-Depends\|^Merged\|^Filtered\|^Installed-Build' |
    grep -i 'missing\|not found\|install' || fail "the failed build's log does not name $package:
$(tail -30 "$scratch/build/build.log")"
echo "missing-build-depends: without $package the build fails and names it"

#!/usr/bin/env bash
# The packages are reproducible: a second build of the same source package in a pristine root
# (pristine-build.sh, nocheck), under other conditions than the first, gives the same .debs bit for
# bit. The second build differs from the first (pristine-build.sh's defaults) in:
#   build path   /build/reproducible/other-path/norviausb (sbuild's default: /build/norviausb-XXXXXX)
#   time         a later build (the packages' dates come from the changelog: SOURCE_DATE_EPOCH)
#   umask        0002 (022)
#   user name    norvia-build2 (norvia-build, or the user who runs the check: then the second build is
#                made through sudo -n, as root)
#   time zone    TZ=Pacific/Kiritimati, UTC+14 (unset: UTC)
#   locale       LANG and LC_ALL=de_DE.UTF-8, LANGUAGE=de (sbuild's C.UTF-8)
# With --plant, the second build is of a copy of the source whose debian/rules skips
# dh_strip_nondeterminism, so that its jars keep their entries' build times: the check must then find
# the difference and name the jars.
#
# usage: reproducible.sh [--plant] FIRST_BUILD_DIR DSC SCRATCH_DIR
#   FIRST_BUILD_DIR the first build's output (pristine-build.sh), built from DSC
# Prints each .deb's SHA-256 in both builds; runs diffoscope on the .debs that differ.
set -euo pipefail
plant=no
if [ "${1:-}" = --plant ]; then plant=yes; shift; fi
first=$(realpath "$1") dsc=$(realpath "$2") scratch=$3
here=$(dirname "$(realpath "$0")")

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
if [ $plant = yes ]; then
    # The same source with the planted difference, made into a source package of its own.
    dpkg-source --extract "$dsc" "$scratch/planted" >/dev/null
    printf '\n# Planted: jars keep the build times of their entries.\noverride_dh_strip_nondeterminism:\n' \
        >>"$scratch/planted/debian/rules"
    (cd "$scratch" && dpkg-source --build planted >/dev/null 2>&1) || fail "dpkg-source of the planted source"
    dsc=$(ls "$scratch"/norviausb_*.dsc)
fi
second=$scratch/second
# Only root builds as another user: a user's check (with sudo) has the second build made as root.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
"${as_root[@]}" "$here/pristine-build.sh" --profiles nocheck --user norvia-build2 \
    --build-path /build/reproducible/other-path/norviausb \
    --var umask=0002 --var TZ=Pacific/Kiritimati --var LANG=de_DE.UTF-8 --var LC_ALL=de_DE.UTF-8 \
    --var LANGUAGE=de "$dsc" "$second" || fail "the second build failed (its log: $second/build.log)"
[ ${#as_root[@]} -eq 0 ] || sudo -n chown -R "$(id -u):$(id -g)" "$second"

# The variations reached the build (sbuild's log shows the build's environment and the wrapper's umask).
log=$second/build.log
for line in "build umask: 0002" "USER=norvia-build2" "TZ=Pacific/Kiritimati" "LC_ALL=de_DE.UTF-8" \
            "I: NOTICE: Log filtering will replace 'build/reproducible/other-path/norviausb/norviausb-"; do
    grep -Fq -- "$line" "$log" || fail "the second build's log does not show $line: a variation did not apply"
done
first_user=$(sed -n 's/^USER=//p' "$first/build.log" | head -1)
[ -n "$first_user" ] && [ "$first_user" != norvia-build2 ] && ! grep -Fq "TZ=" "$first/build.log" ||
    fail "the first build is not the plain one (another user than norvia-build2, no TZ)"

differing=()
for deb in "$first"/*.deb; do
    name=$(basename "$deb")
    [ -f "$second/$name" ] || fail "the second build made no $name"
    a=$(sha256sum <"$deb" | cut -d' ' -f1) b=$(sha256sum <"$second/$name" | cut -d' ' -f1)
    if [ "$a" = "$b" ]; then
        echo "same      $a  $name"
    else
        echo "DIFFERENT $a $b  $name"
        differing+=("$name")
    fi
done
[ "$(cd "$first" && ls ./*.deb)" = "$(cd "$second" && ls ./*.deb)" ] ||
    fail "the builds made different sets of packages"
for name in "${differing[@]}"; do
    echo "--- diffoscope $name"
    diffoscope --no-progress --text "$scratch/${name%.deb}.diffoscope.txt" "$first/$name" "$second/$name" \
        >/dev/null 2>&1 || true
    head -60 "$scratch/${name%.deb}.diffoscope.txt"
done
if [ $plant = yes ]; then
    # What the planted difference must have changed: the jars' entry times, in the packages that ship jars.
    for package in libnorviausb-java libnorviausb-java-doc norvia-probe norvia-emulate; do
        printf '%s\n' "${differing[@]}" | grep -q "^${package}_" ||
            fail "the planted difference went unseen: $package is the same in both builds"
        grep -q '\.jar' "$scratch/${package}_"*.diffoscope.txt ||
            fail "diffoscope does not name a jar of $package"
    done
    echo "reproducible --plant: the planted difference is caught (${differing[*]})"
    exit 0
fi
[ ${#differing[@]} -eq 0 ] || fail "the builds differ in ${differing[*]} (diffoscope above, whole in $scratch)"
echo "reproducible: every .deb of the two builds is identical"

#!/usr/bin/env bash
# Compares the packages that the source package made with the packages CPack made before
# (cpack-baseline/: their `dpkg-deb -c` and `dpkg-deb -I`): each package's entries (type, mode, owner,
# path, link target) and its control data (the control archive's members, every field but
# Installed-Size), sizes and dates left out, and the javadoc's pages (the links of its script-dir kept). The differences must be exactly those that
# cpack-baseline/differences.txt lists, each explained in cpack-baseline/README.md.
#
# usage: compare-baseline.sh BASELINE_DIR DEB_DIR SCRATCH_DIR
#   prints the differences; exits 1 when they are not the listed ones (then the new list is
#   SCRATCH_DIR/differences.txt, to review and commit with its explanation).
set -euo pipefail
baseline=$1 deb_dir=$2 scratch=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

# One line per entry: the contents as `dpkg-deb -c` prints them, without size and date.
# The javadoc's own pages are left out: they follow the Java sources (package_deb.sh checks them).
normal_contents() {  # (CPack listed no entry for the archive's top folder ./)
    awk '{ $3 = $4 = $5 = ""; print }' | sed 's/   */ /g' | grep -vx 'drwxr-xr-x root/root ./' |
        awk '!(/\/libnorviausb-java\/api\/.*[^\/]$/ && !/ -> /)' | sort
}
# The control archive's members (with "*" for executable ones) and the fields, each with its
# continuation lines (joined by " | "), in the order of their names, without sizes.
normal_info() {
    awk '
        function flush() { if (field != "") print field; field = "" }
        /^ new Debian package/ || /^ size [0-9]+ bytes/ { next }
        /^ +[0-9]+ bytes, +[0-9]+ lines/ { flush(); print "member " ($5 == "*" ? $6 " *" : $5); next }
        /^ [A-Za-z-]+:/ { flush(); field = substr($0, 2); next }
        /^  / { field = field " |" substr($0, 2); next }
        END { flush() }
    ' | grep -v '^Installed-Size:' | sort
}

rm -rf "$scratch"
mkdir -p "$scratch/before" "$scratch/after"
for info in "$baseline"/*.info; do
    package=$(basename "$info" .info)
    normal_info <"$info" >"$scratch/before/$package.info"
    normal_contents <"$baseline/$package.contents" >"$scratch/before/$package.contents"
    deb=$(ls "$deb_dir/${package}"_*.deb 2>/dev/null | grep -v -- -dbgsym_ || true)
    [ -n "$deb" ] || fail "the build made no package $package"
    dpkg-deb -I "$deb" | normal_info >"$scratch/after/$package.info"
    dpkg-deb -c "$deb" | normal_contents >"$scratch/after/$package.contents"
done
(cd "$scratch" && diff -r -U0 before after | grep -v '^@@' | sed 's/^diff -r -U0 before\/\([^ ]*\) .*/=== \1/' |
    grep -v '^--- \|^+++ ' || true) >"$scratch/differences.txt"
cat "$scratch/differences.txt"
diff -u "$baseline/differences.txt" "$scratch/differences.txt" ||
    fail "the packages differ from CPack's otherwise than cpack-baseline/differences.txt lists (above)"
echo "compare-baseline: the differences are the listed ones"

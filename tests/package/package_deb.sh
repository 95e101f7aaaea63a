#!/usr/bin/env bash
# Builds the Debian package with CPack, checks what it ships and what it depends on, unpacks it
# into a scratch root and has a JVM load the library from that root and run one discovery.
#
# usage: package_deb.sh CPACK CPACK_CONFIG SCRATCH_DIR JNI_DIR JAVA CLASSPATH MAIN_CLASS NONE_FOUND_LINE [ARCH]
#   JNI_DIR is the library's directory inside the package, e.g. usr/lib/x86_64-linux-gnu/jni.
#   NONE_FOUND_LINE is the line MAIN_CLASS prints when discovery finds no UPS, as on a machine
#   without one.
#   JAVA - (and - for the three after it): a package of another architecture, whose library no JVM
#   here can load; the static checks only.
#   ARCH, when given, is the package's expected Architecture.
set -euo pipefail
cpack=$1 cpack_config=$2 scratch=$3 jni_dir=$4 java=$5 classpath=$6 main_class=$7 none_found=$8 arch=${9:-}

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
"$cpack" -G DEB --config "$cpack_config" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
debs=("$scratch"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $scratch, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $deb"

# Contents: exactly these files, nothing missing and nothing else (no internal headers).
expected_files=$(sort <<END
./$jni_dir/libNorviaUsb.so
./usr/include/NorviaUsb/UsbUps.h
./usr/include/NorviaUsb/WindowsTypes.h
./usr/lib/udev/rules.d/60-norvia-ups.rules
./usr/share/doc/libnorviausb-jni/LICENSE
./usr/share/doc/libnorviausb-jni/README.md
END
)
dpkg-deb -c "$deb" | tee "$scratch/contents.txt"
shipped_files=$(awk '$1 ~ /^-/ { print $NF }' "$scratch/contents.txt" | sort)
[ "$shipped_files" = "$expected_files" ] ||
    fail "package files differ from the expected list:
$(diff <(echo "$expected_files") <(echo "$shipped_files") || true)"

# Control data: name, section, the run-time dependencies that dpkg-shlibdeps computed, and the
# maintainer scripts, installed executable.
dpkg-deb -I "$deb" | tee "$scratch/info.txt"
[ "$(dpkg-deb -f "$deb" Package)" = libnorviausb-jni ] || fail "Package is not libnorviausb-jni"
[ "$(dpkg-deb -f "$deb" Section)" = libs ] || fail "Section is not libs"
if [ -n "$arch" ]; then
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in 'libpocofoundation[0-9]+ \(>= [^)]+\)' 'libc6 \(>= [^)]+\)' 'libstdc\+\+6 \(>= [^)]+\)'; do
    grep -Eq "(^|, )$dependency(,|$)" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
for script in postinst postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " "$scratch/info.txt" ||
        fail "$script missing from the control archive or not executable"
done

if [ "$java" = - ]; then
    echo "package_deb: OK (static checks)"
    exit 0
fi

# Unpacked into a scratch root, the library loads from the package's JNI directory.
root=$scratch/root
dpkg -x "$deb" "$root"
library=$root/$jni_dir/libNorviaUsb.so
set +e
"$java" -Xcheck:jni -Xlog:library=info:file="$scratch/library.log" \
    -Djava.library.path="$root/$jni_dir" -cp "$classpath" "$main_class" \
    >"$scratch/stdout.txt" 2>"$scratch/stderr.txt"
status=$?
set -e
echo "--- discovery output (exit $status)"
cat "$scratch/stdout.txt" "$scratch/stderr.txt"
[ $status -eq 0 ] || fail "discovery exited with $status"
grep -Fq "Loaded library $library," "$scratch/library.log" ||
    fail "the JVM did not load $library: $(grep NorviaUsb "$scratch/library.log" || true)"
# No UPS is attached here (no /dev/usb/hiddev0 of vendor 0x0b2c).
grep -Fxq "$none_found" "$scratch/stdout.txt" || fail "discovery did not print: $none_found"
echo "package_deb: OK"

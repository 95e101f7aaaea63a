#!/usr/bin/env bash
# Checks the Debian packages that the source package (debian/) made: lintian --pedantic on the source
# package, the .changes and the .debs, and what each package ships and declares.
#
# usage: package_deb.sh DEB_DIR SCRATCH_DIR JNI_DIR EMULATE_DIR VERSION [ARCH]
#   DEB_DIR holds the build's .dsc, .changes and .debs (tests/package/pristine-build.sh's output);
#   JNI_DIR is the library's directory inside the package, e.g. usr/lib/x86_64-linux-gnu/jni;
#   EMULATE_DIR norvia-emulate's fault preload's, e.g. usr/lib/x86_64-linux-gnu/norvia-emulate, or "none"
#   for a build that makes no norvia-emulate package (a cross build);
#   VERSION the project's version (the packages' is VERSION-1);
#   ARCH the library package's architecture, this machine's unless a cross build's is given.
set -euo pipefail
deb_dir=$1 scratch=$2 jni_dir=$3 emulate_dir=$4 version=$5 arch=${6:-$(dpkg --print-architecture)}
debian_version=$version-1

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
jni=$deb_dir/libnorviausb-jni_${debian_version}_$arch.deb
java=$deb_dir/libnorviausb-java_${debian_version}_all.deb
javadoc=$deb_dir/libnorviausb-java-doc_${debian_version}_all.deb
probe=$deb_dir/norvia-probe_${debian_version}_all.deb
expected_debs=("$jni" "$java" "$javadoc" "$probe")
packages=(libnorviausb-jni libnorviausb-java libnorviausb-java-doc norvia-probe)
if [ "$emulate_dir" != none ]; then
    emulate=$deb_dir/norvia-emulate_${debian_version}_$arch.deb
    expected_debs+=("$emulate")
    packages+=(norvia-emulate)
fi
# The packages and, for those with compiled code, their debug symbols (-dbgsym, as debhelper makes them).
debs=()
dbgsyms=()
for deb in "$deb_dir"/*.deb; do
    case "$deb" in *-dbgsym_*) dbgsyms+=("$deb") ;; *) debs+=("$deb") ;; esac
done
[ "${debs[*]}" = "$(printf '%s\n' "${expected_debs[@]}" | sort | xargs)" ] ||
    fail "expected the packages ${packages[*]}, found: ${debs[*]}"
expected_dbgsyms=("$deb_dir/libnorviausb-jni-dbgsym_${debian_version}_$arch.deb")
[ "$emulate_dir" = none ] || expected_dbgsyms+=("$deb_dir/norvia-emulate-dbgsym_${debian_version}_$arch.deb")
[ "${dbgsyms[*]}" = "${expected_dbgsyms[*]}" ] ||
    fail "expected the debug symbol packages ${expected_dbgsyms[*]}, found: ${dbgsyms[*]}"
dsc=$deb_dir/norviausb_$debian_version.dsc
changes=$deb_dir/norviausb_${debian_version}_$arch.changes
[ -f "$dsc" ] && [ -f "$changes" ] || fail "no $dsc or $changes"

# lintian --pedantic on the source package, the .changes and every .deb: no tag at all, informational ones
# included (the overrides in debian/ name their reasons).
status=0
lintian --allow-root --pedantic --display-info --fail-on error,warning,info,pedantic \
    "$dsc" "$changes" "${debs[@]}" "${dbgsyms[@]}" >"$scratch/lintian.txt" 2>&1 || status=$?
cat "$scratch/lintian.txt"
[ $status -eq 0 ] && ! grep -Eq '^[EWIPX]: ' "$scratch/lintian.txt" ||
    fail "lintian --pedantic exited with $status or printed tags (above)"

# Contents: exactly these entries (files and links), nothing missing and nothing else.
contents() {  # the non-directory entries of a package, links with their targets
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort
}
check_contents() {  # check_contents DEB EXPECTED
    local shipped
    shipped=$(contents "$1")
    [ "$shipped" = "$(sort <<<"$2")" ] || fail "$(basename "$1") differs from the expected list:
$(diff <(sort <<<"$2") <(echo "$shipped") || true)"
}
# The udev rule where Debian 12's debhelper puts rules (dh_installudev), /usr/lib/udev/rules.d on a
# merged /usr.
check_contents "$jni" "./$jni_dir/libNorviaUsb.so
./lib/udev/rules.d/60-norvia-ups.rules
./usr/share/doc/libnorviausb-jni/README.Debian
./usr/share/doc/libnorviausb-jni/changelog.Debian.gz
./usr/share/doc/libnorviausb-jni/copyright
./usr/share/lintian/overrides/libnorviausb-jni"

maven=./usr/share/maven-repo/com/norvia/norvia-usb
api=./usr/share/doc/libnorviausb-java/api
expected_java="./usr/share/java/norvia-usb-$version.jar
./usr/share/java/norvia-usb.jar -> norvia-usb-$version.jar
$maven/$version/norvia-usb-$version.jar -> ../../../../../java/norvia-usb-$version.jar
$maven/$version/norvia-usb-$version.pom
$maven/debian/norvia-usb-debian.jar -> ../../../../../java/norvia-usb-$version.jar
$maven/debian/norvia-usb-debian.pom
./usr/share/doc/libnorviausb-java/changelog.Debian.gz
./usr/share/doc/libnorviausb-java/copyright
./usr/share/doc/libnorviausb-java/examples/ups-service.service
./usr/share/doc/libnorviausb-java/examples/UpsHello.java
./usr/share/doc/libnorviausb-java/examples/UpsService.java
./usr/share/lintian/overrides/libnorviausb-java"
check_contents "$java" "$expected_java"

expected_javadoc="$api/script-dir/jquery-3.7.1.min.js -> ../../../../javascript/jquery/jquery.min.js
$api/script-dir/jquery-ui.min.js -> ../../../../javascript/jquery-ui/jquery-ui.min.js
$api/script-dir/jquery-ui.min.css -> ../../../../javascript/jquery-ui/themes/base/jquery-ui.min.css
./usr/share/doc-base/libnorviausb-java-doc.libnorviausb-java-doc
$maven/$version/norvia-usb-$version-javadoc.jar
$maven/debian/norvia-usb-debian-javadoc.jar -> ../$version/norvia-usb-$version-javadoc.jar
./usr/share/maven-repo/com/norvia/norvia-usb-testing/$version/norvia-usb-testing-$version-javadoc.jar
./usr/share/maven-repo/com/norvia/norvia-usb-testing/debian/norvia-usb-testing-debian-javadoc.jar -> ../$version/norvia-usb-testing-$version-javadoc.jar
./usr/share/doc/libnorviausb-java-doc/changelog.Debian.gz
./usr/share/doc/libnorviausb-java-doc/copyright
./usr/share/lintian/overrides/libnorviausb-java-doc"
# The javadoc's own pages, whatever the JDK's javadoc adds around them.
javadoc_pages=$(contents "$javadoc" | grep "^$api/" | grep -v "^$api/script-dir/")
for page in index.html com/norvia/components/PolybeamSlave/protocols/usb/UsbUps.html \
            com/norvia/components/PolybeamSlave/protocols/usb/NorviaUsb.html com/norvia/tools/Probe.html \
            com/norvia/usb/Ups.html com/norvia/usb/Diagnosis.html com/norvia/usb/testing/EmulatedUps.html; do
    grep -qx "$api/$page" <<<"$javadoc_pages" || fail "the javadoc lacks $page"
done
check_contents "$javadoc" "$expected_javadoc
$javadoc_pages"
# Each artifact's javadoc jar holds the javadoc of that artifact's classes, and of no other's.
dpkg-deb -x "$javadoc" "$scratch/javadoc-root"
javadoc_jar() {  # javadoc_jar ARTIFACT: the entries of its javadoc jar
    unzip -Z1 "$scratch/javadoc-root/usr/share/maven-repo/com/norvia/$1/$version/$1-$version-javadoc.jar"
}
api_jar=$(javadoc_jar norvia-usb)
for page in index.html com/norvia/components/PolybeamSlave/protocols/usb/UsbUps.html com/norvia/usb/Ups.html; do
    grep -qx "$page" <<<"$api_jar" || fail "norvia-usb's javadoc jar lacks $page"
done
! grep -Eq '^com/norvia/(tools|usb/testing)/' <<<"$api_jar" || fail "norvia-usb's javadoc jar holds other classes' pages"
testing_jar=$(javadoc_jar norvia-usb-testing)
for page in index.html com/norvia/usb/testing/EmulatedUps.html com/norvia/usb/testing/EmulatedUpsExtension.html; do
    grep -qx "$page" <<<"$testing_jar" || fail "norvia-usb-testing's javadoc jar lacks $page"
done
! grep -Eq '^com/norvia/(tools|components|usb/[A-Z])' <<<"$testing_jar" ||
    fail "norvia-usb-testing's javadoc jar holds other classes' pages"

check_contents "$probe" "./usr/bin/norvia-probe
./usr/share/java/norvia-probe-$version.jar
./usr/share/java/norvia-probe.jar -> norvia-probe-$version.jar
./usr/share/man/man1/norvia-probe.1.gz
./usr/share/doc/norvia-probe/changelog.Debian.gz
./usr/share/doc/norvia-probe/copyright
./usr/share/lintian/overrides/norvia-probe"

if [ "$emulate_dir" != none ]; then
    testing=./usr/share/maven-repo/com/norvia/norvia-usb-testing
    check_contents "$emulate" "./usr/bin/norvia-emulate
./$emulate_dir/libups_faults.so
./usr/share/java/norvia-usb-testing-$version.jar
./usr/share/java/norvia-usb-testing.jar -> norvia-usb-testing-$version.jar
$testing/$version/norvia-usb-testing-$version.jar -> ../../../../../java/norvia-usb-testing-$version.jar
$testing/$version/norvia-usb-testing-$version.pom
$testing/debian/norvia-usb-testing-debian.jar -> ../../../../../java/norvia-usb-testing-$version.jar
$testing/debian/norvia-usb-testing-debian.pom
./usr/share/norvia-emulate/bin/java
./usr/share/norvia-emulate/system-out-agent.jar
./usr/share/man/man1/norvia-emulate.1.gz
./usr/share/doc/norvia-emulate/changelog.Debian.gz
./usr/share/doc/norvia-emulate/copyright
./usr/share/doc/norvia-emulate/examples/maven-junit/README.md
./usr/share/doc/norvia-emulate/examples/maven-junit/pom.xml
./usr/share/doc/norvia-emulate/examples/maven-junit/src/main/java/com/example/upsstatus/StatusReader.java
./usr/share/doc/norvia-emulate/examples/maven-junit/src/test/java/com/example/upsstatus/StatusReaderTest.java
./usr/share/lintian/overrides/norvia-emulate"
fi

# Control data: names, sections, architectures and the dependencies between them.
field() { dpkg-deb -f "$1" "$2"; }
expect_field() {  # expect_field DEB FIELD VALUE
    [ "$(field "$1" "$2")" = "$3" ] || fail "$(basename "$1"): $2 is \"$(field "$1" "$2")\", not \"$3\""
}
expect_field "$jni" Package libnorviausb-jni
expect_field "$jni" Section java
expect_field "$jni" Architecture "$arch"
expect_field "$java" Package libnorviausb-java
expect_field "$java" Architecture all
# The library of the same source version, a binNMU of it (VERSION-1+bN) too.
expect_field "$java" Depends "libnorviausb-jni (>= $debian_version), libnorviausb-jni (<< $debian_version.1~)"
expect_field "$java" Suggests libnorviausb-java-doc
expect_field "$javadoc" Package libnorviausb-java-doc
expect_field "$javadoc" Section doc
expect_field "$javadoc" Architecture all
expect_field "$javadoc" Depends "libjs-jquery, libjs-jquery-ui"
expect_field "$probe" Package norvia-probe
expect_field "$probe" Architecture all
expect_field "$probe" Depends \
    "default-jre-headless (>= 2:1.17) | java17-runtime-headless, libnorviausb-java (= $debian_version)"
expect_depends() {  # expect_depends DEB REGEX...: each a whole entry of the package's Depends
    local deb=$1 depends dependency
    depends=$(field "$deb" Depends)
    for dependency in "${@:2}"; do
        grep -Eq "(^|, )$dependency(,|$)" <<<"$depends" ||
            fail "$(basename "$deb"): Depends lacks $dependency: $depends"
    done
}
expect_depends "$jni" 'libpocofoundation[0-9]+ \(>= [^)]+\)' 'libc6 \(>= [^)]+\)' 'libstdc\+\+6 \(>= [^)]+\)'
if [ "$emulate_dir" != none ]; then
    expect_field "$emulate" Package norvia-emulate
    expect_field "$emulate" Architecture "$arch"
    expect_field "$emulate" Suggests "norvia-probe, junit5"
    # umockdev's library (found by dpkg-shlibdeps) and its preload, and the runtime whose libjsig.so it
    # preloads.
    expect_depends "$emulate" 'libumockdev0 \(>= [^)]+\)' umockdev openjdk-17-jre-headless
fi
dpkg-deb -I "$jni" >"$scratch/jni-info.txt"
for script in postinst postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " "$scratch/jni-info.txt" ||
        fail "$script missing from the control archive or not executable"
done

# The jars' manifests, and the copyright files in the machine-readable format.
root=$scratch/root
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
# The rule in /lib as on a merged /usr, where the checks below look for it.
[ ! -d "$root/lib/udev" ] || { mkdir -p "$root/usr/lib" && cp -r "$root/lib/udev" "$root/usr/lib/"; }
# Every check reads a whole output first: `producer | grep -q` fails under pipefail when grep has found its
# line and gone before the producer has written the rest (SIGPIPE), which happens on a busy machine.
manifest() { unzip -p "$root/usr/share/java/$1" META-INF/MANIFEST.MF | tr -d '\r'; }
has_line() { grep -qx -- "$1" <<<"$2"; }  # has_line LINE TEXT
for line in "Implementation-Version: $version" "Automatic-Module-Name: com.norvia.usb"; do
    has_line "$line" "$(manifest "norvia-usb-$version.jar")" || fail "norvia-usb-$version.jar's manifest lacks $line"
done
for line in "Main-Class: com.norvia.tools.Probe" "Class-Path: norvia-usb.jar" "Implementation-Version: $version"; do
    has_line "$line" "$(manifest "norvia-probe-$version.jar")" || fail "norvia-probe-$version.jar's manifest lacks $line"
done
for package in "${packages[@]}"; do
    head -1 "$root/usr/share/doc/$package/copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$package's copyright is not in the machine-readable format"
    first_entry=$(zcat "$root/usr/share/doc/$package/changelog.Debian.gz")
    grep -qF "($debian_version)" <<<"${first_entry%%$'\n'*}" ||
        fail "$package's changelog does not start with version $debian_version"
done
grep -q "<version>$version</version>" "$root/${maven#./}/$version/norvia-usb-$version.pom" ||
    fail "the POM does not name version $version"
if [ "$emulate_dir" != none ]; then
    for line in "Implementation-Version: $version" "Automatic-Module-Name: com.norvia.usb.testing"; do
        has_line "$line" "$(manifest "norvia-usb-testing-$version.jar")" ||
            fail "norvia-usb-testing-$version.jar's manifest lacks $line"
    done
    listing=$(unzip -l "$root/usr/share/java/norvia-usb-testing-$version.jar")
    for class in EmulatedUps EmulatedUpsExtension; do
        grep -q "com/norvia/usb/testing/$class.class" <<<"$listing" ||
            fail "norvia-usb-testing-$version.jar lacks com.norvia.usb.testing.$class"
    done
    for pom_version in "$version" debian; do
        pom=$root/${testing#./}/$pom_version/norvia-usb-testing-$pom_version.pom
        grep -q "<artifactId>norvia-usb-testing</artifactId>" "$pom" && grep -q "<version>$pom_version</version>" "$pom" &&
            grep -q "<debian.package>norvia-emulate</debian.package>" "$pom" ||
            fail "$pom is not com.norvia:norvia-usb-testing:$pom_version of the package norvia-emulate"
        # The extension's JUnit API, provided by the test's own JUnit: a version that Debian's repository
        # holds ("debian" in the POM under "debian").
        junit=$(tr -d '\n\t ' <"$pom" | grep -o '<dependency><groupId>org.junit.jupiter</groupId><artifactId>junit-jupiter-api</artifactId><version>[^<]*</version><scope>provided</scope></dependency>')
        junit_version=$(sed 's/.*<version>\([^<]*\)<.*/\1/' <<<"$junit")
        [ -n "$junit" ] && [ -e "/usr/share/maven-repo/org/junit/jupiter/junit-jupiter-api/$junit_version" ] &&
            { [ "$pom_version" != debian ] || [ "$junit_version" = debian ]; } ||
            fail "$pom does not depend on Debian's org.junit.jupiter:junit-jupiter-api in scope provided: ${junit:-none}"
    done
fi

# The javadoc's doc-base registration names its index, and its Files pattern matches pages of the package.
doc_base=$root/usr/share/doc-base/libnorviausb-java-doc.libnorviausb-java-doc
grep -qx "Index: /usr/share/doc/libnorviausb-java/api/index.html" "$doc_base" ||
    fail "the doc-base file does not name the javadoc's index.html"
files=$(sed -n 's/^Files: //p' "$doc_base")
compgen -G "$root$files" >/dev/null || fail "the doc-base file's Files ($files) match no page of the package"

man_page() { zcat "$root/usr/share/man/man1/$1.1.gz"; }
see_also() { man_page "$1" | sed -n '/^\.SH SEE ALSO/,$p'; }  # the SEE ALSO section of a manual page

# The packaged norvia-emulate, run from the unpacked packages (nothing installed): it preloads the fault
# preload found beside its own program file (not the build's) and the libjsig.so of
# openjdk-17-jre-headless, the runtime it depends on; and the packaged probe, over the packaged jars and
# library, runs one exchange under it.
if [ "$emulate_dir" != none ]; then
    unpacked=$(realpath "$root")
    preload=$("$unpacked/usr/bin/norvia-emulate" --quiet -- sh -c 'echo "$LD_PRELOAD"') ||
        fail "the packaged norvia-emulate failed: $preload"
    expected_preload=/usr/lib/jvm/java-17-openjdk-$arch/lib/libjsig.so:$unpacked/$emulate_dir/libups_faults.so
    [ "$preload" = "$expected_preload:libumockdev-preload.so.0" ] ||
        fail "the packaged norvia-emulate preloads $preload, not $expected_preload:libumockdev-preload.so.0"
    status=0
    "$unpacked/usr/bin/norvia-emulate" -- java -Djava.library.path="$unpacked/$jni_dir" \
        -jar "$unpacked/usr/share/java/norvia-probe.jar" 01 02 0a >"$scratch/emulated-probe.txt" 2>&1 || status=$?
    [ $status -eq 0 ] &&
        grep -Fxq '  00: 89 01 02 0a 03 04 05 06 07 08 09 0a 0b 0c 0d 0e' "$scratch/emulated-probe.txt" ||
        fail "the packaged probe under the packaged norvia-emulate (exit $status) printed no echo row:
$(cat "$scratch/emulated-probe.txt")"
    grep -q 'norvia-probe (1)' <<<"$(see_also norvia-emulate)" ||
        fail "norvia-emulate(1) does not name norvia-probe(1) under SEE ALSO"
fi
# The README installed for users of the packages, and the manual pages' cross references.
readme=$root/usr/share/doc/libnorviausb-jni/README.Debian
for text in "SupplementaryGroups=ups" "SuccessExitStatus=143" "PrivateDevices=" "usermod -aG ups" "60-norvia-ups.rules" "norvia-emulate -- norvia-probe" \
            "/usr/share/java/norvia-usb.jar" "<artifactId>norvia-usb</artifactId>" "mvn --offline" \
            "InputReportListeningTask: starting" "System.setOut does not move them" "3>&1 1>&2"; do
    grep -Fq -- "$text" "$readme" || fail "README.Debian does not say $text"
done
! grep -Eq "build/|cmake|ctest" "$readme" || fail "README.Debian speaks of the source tree's build"
# What else a package user reads names what the packages install, not the build tree's files: the javadoc,
# and the probe's usage (from the packaged jar; --help loads no library).
build_tree_names='build/|norvia-host\.jar'
javadoc_hits=$(grep -rlE "$build_tree_names" "$root/${api#./}" || true)
[ -z "$javadoc_hits" ] || fail "the javadoc names build-tree files in: $javadoc_hits"
probe_help=$(java -jar "$root/usr/share/java/norvia-probe.jar" --help) || fail "the packaged probe's --help failed"
[ "${probe_help%%$'\n'*}" = "Usage: norvia-probe [--help] [--force] [--serial S] [HEX_BYTE ...]" ] ||
    fail "the packaged probe's usage does not start with norvia-probe: ${probe_help%%$'\n'*}"
! grep -Eq "$build_tree_names" <<<"$probe_help" || fail "the packaged probe's usage names build-tree files: $probe_help"
# The example unit as packaged: systemd accepts it (its ExecStart, /usr/bin/java, is the JDK's that the
# build uses; verify fails on a missing program and warns, exiting 0, on a line it ignores), and the README
# shows each of its lines.
unit=$root/usr/share/doc/libnorviausb-java/examples/ups-service.service
# systemd-analyze makes /run/systemd when it is missing, which only root can do: a root file system that
# systemd did not boot (a chroot) has none, and a user there cannot verify the unit.
if [ -d /run/systemd ] || [ -w /run ]; then
    verify_status=0
    verify_output=$(systemd-analyze verify "$unit" 2>&1) || verify_status=$?
    [ $verify_status -eq 0 ] && [ -z "$verify_output" ] ||
        fail "systemd-analyze verify on the example unit (exit $verify_status): $verify_output"
else
    echo "package_deb: note: systemd-analyze verify not run: no /run/systemd, and this user cannot make it"
fi
while IFS= read -r line; do
    [ -z "$line" ] || grep -Fqx -- "    $line" "$readme" || fail "README.Debian does not show the unit's line $line"
done <"$unit"
grep -Fq 'TAG+="systemd"' "$root/usr/lib/udev/rules.d/60-norvia-ups.rules" ||
    fail "the udev rule does not tag the node for systemd: the unit's dev-usb-hiddev0.device would never exist"
grep -q 'norvia-emulate (1)' <<<"$(see_also norvia-probe)" ||
    fail "norvia-probe(1) does not name norvia-emulate(1) under SEE ALSO"
grep -Eq '^\.B ups$' <<<"$(see_also norvia-probe)" ||
    fail "norvia-probe(1) does not name the group ups under SEE ALSO"
echo "package_deb: OK"

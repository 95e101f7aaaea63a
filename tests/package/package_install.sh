#!/usr/bin/env bash
# Installs the five packages on this machine with apt-get, checks the installed files, runs the installed
# norvia-probe (with no UPS, and under the installed norvia-emulate against an emulated UPS), builds a
# Maven project offline that depends on the installed artifact and runs it under the installed
# norvia-emulate, runs the README's Maven example (JUnit tests that unplug and replug the emulated UPS
# through the installed com.norvia.usb.testing) offline under the installed norvia-emulate, then purges
# the packages and checks that none of their files is left. Runs alone (CTest RUN_SERIAL): it changes the
# machine while it runs.
#
# usage: package_install.sh DEB_DIR SCRATCH_DIR MAVEN_PROJECT EXAMPLE_SOURCE VERSION RUN_MAVEN_EXAMPLE
#   RUN_MAVEN_EXAMPLE is tests/jvm/run_maven_example.sh, which runs the Maven example that norvia-emulate's
#   package installs (examples/maven-junit).
# Exits 77 (skipped) without root, or when one of the packages is installed already.
set -euo pipefail
deb_dir=$1 scratch=$2 project=$3 example=$4 version=$5 run_maven_example=$6
junit_project=/usr/share/doc/norvia-emulate/examples/maven-junit
packages=(libnorviausb-jni libnorviausb-java libnorviausb-java-doc norvia-probe norvia-emulate)

fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "needs root to install packages"; exit 77; }
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
        echo "$package is installed on this machine already: not touching it"
        exit 77
    fi
done
rm -rf "$scratch"
mkdir -p "$scratch"
group_existed=no
getent group ups >/dev/null && group_existed=yes

purge() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -q "${packages[@]}" \
        >>"$scratch/apt.log" 2>&1
}
cleanup() {
    purge || true
    # The package keeps the group on removal; the test leaves the machine as it found it.
    [ $group_existed = yes ] || ! getent group ups >/dev/null || groupdel ups
}
trap cleanup EXIT

# Installed with apt-get from the files, as the README shows.
arch=$(dpkg --print-architecture)
debs=("$deb_dir/libnorviausb-jni_$version-1_$arch.deb" "$deb_dir/libnorviausb-java_$version-1_all.deb"
      "$deb_dir/libnorviausb-java-doc_$version-1_all.deb" "$deb_dir/norvia-probe_$version-1_all.deb"
      "$deb_dir/norvia-emulate_$version-1_$arch.deb")
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends \
    "${debs[@]}" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get install failed"; }
for package in "${packages[@]}"; do dpkg -L "$package"; done | sort -u >"$scratch/installed.txt"
getent group ups >/dev/null || fail "the installation made no group ups"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for file in "/usr/lib/$multiarch/jni/libNorviaUsb.so" /usr/lib/udev/rules.d/60-norvia-ups.rules \
            "/usr/share/java/norvia-usb-$version.jar" /usr/share/java/norvia-usb.jar \
            "/usr/share/maven-repo/com/norvia/norvia-usb/$version/norvia-usb-$version.pom" \
            /usr/share/doc/libnorviausb-java/api/index.html /usr/share/doc-base/libnorviausb-java-doc.libnorviausb-java-doc \
            /usr/share/doc/libnorviausb-jni/README.Debian /usr/bin/norvia-probe /usr/bin/norvia-emulate \
            "$junit_project/pom.xml" \
            "/usr/lib/$multiarch/norvia-emulate/libups_faults.so" /usr/share/man/man1/norvia-emulate.1.gz \
            "/usr/share/java/norvia-usb-testing-$version.jar" /usr/share/java/norvia-usb-testing.jar \
            /usr/share/maven-repo/com/norvia/norvia-usb-testing/debian/norvia-usb-testing-debian.jar \
            /usr/share/maven-repo/com/norvia/norvia-usb/debian/norvia-usb-debian-javadoc.jar \
            /usr/share/maven-repo/com/norvia/norvia-usb-testing/debian/norvia-usb-testing-debian-javadoc.jar \
            /usr/share/norvia-emulate/system-out-agent.jar; do
    [ -e "$file" ] || fail "$file is not installed (or a link that leads nowhere)"
done
for command in norvia-probe norvia-emulate; do
    [ -x "/usr/bin/$command" ] || fail "/usr/bin/$command is not executable"
    [ "$(command -v "$command")" = "/usr/bin/$command" ] || fail "$command is not found as /usr/bin/$command"
done
# Every command below that needs the emulated UPS runs under the installed norvia-emulate.
emulate=/usr/bin/norvia-emulate
for script in jquery-3.7.1.min.js jquery-ui.min.js jquery-ui.min.css; do
    [ -s "/usr/share/doc/libnorviausb-java/api/script-dir/$script" ] ||
        fail "the javadoc's $script leads to no file of Debian's jQuery packages"
done

# The installed probe loads the installed library without -Djava.library.path: none found here...
run() {  # run NAME COMMAND...: output in $scratch/NAME.txt, status in $status
    status=0
    "${@:2}" >"$scratch/$1.txt" 2>&1 || status=$?
    echo "--- $1 (exit $status)"
    cat "$scratch/$1.txt"
}
JAVA_TOOL_OPTIONS="-Xlog:library=info:file=$scratch/library.log" run probe-alone norvia-probe
[ $status -eq 3 ] || fail "norvia-probe exited with $status, not 3 (no UPS attached)"
grep -Fq "Loaded library /usr/lib/$multiarch/jni/libNorviaUsb.so," "$scratch/library.log" ||
    fail "norvia-probe did not load the installed library: $(grep NorviaUsb "$scratch/library.log" || true)"
grep -Exq "No UPS found: /dev/usb (does not exist|holds no hiddev node)\." "$scratch/probe-alone.txt" ||
    fail "norvia-probe did not say that it found no UPS"
grep -Fq "udev rule: /usr/lib/udev/rules.d/60-norvia-ups.rules is installed" "$scratch/probe-alone.txt" ||
    fail "norvia-probe did not see the installed udev rule"

# ... and one exchange with the emulated UPS: the installed norvia-emulate, with the preloads at their
# installed places, runs the installed probe.
run emulate-preload norvia-emulate --quiet -- sh -c 'echo "$LD_PRELOAD"'
expected_preload="/usr/lib/jvm/java-17-openjdk-$arch/lib/libjsig.so:/usr/lib/$multiarch/norvia-emulate/libups_faults.so"
[ $status -eq 0 ] && [ "$(cat "$scratch/emulate-preload.txt")" = "$expected_preload:libumockdev-preload.so.0" ] ||
    fail "the installed norvia-emulate does not preload $expected_preload:libumockdev-preload.so.0"
run probe-emulated norvia-emulate --serial INSTALLED-0001 -- norvia-probe 01 02 0a
[ $status -eq 0 ] || fail "norvia-probe under norvia-emulate exited with $status"
for line in 'path text: HID\Vid_0b2c&Pid_0001\INSTALLED-0001\n' '  00: 89 01 02 0a 03 04 05 06 07 08 09 0a 0b 0c 0d 0e' \
            '  report type 2, ID 0x90: 01 02 0a'; do
    grep -Fq -- "$line" "$scratch/probe-emulated.txt" || fail "missing from norvia-probe's output: $line"
done

# A Maven project of two classes, built offline against a private copy of Debian's local repository
# (links to its files: Maven writes tracking files into its local repository), run with the jar that
# Maven resolved and the library found in its installed place.
repository=$scratch/maven-repo
cp -rs /usr/share/maven-repo "$repository"
cp -r "$project" "$scratch/project"
sed "s/@NORVIA_VERSION@/$version/" "$project/pom.xml.in" >"$scratch/project/pom.xml"
rm "$scratch/project/pom.xml.in"
run maven mvn --offline --batch-mode --quiet -Dstyle.color=never -Dmaven.repo.local="$repository" -f "$scratch/project/pom.xml" package
[ $status -eq 0 ] || fail "mvn package failed offline"
resolved=$repository/com/norvia/norvia-usb/$version/norvia-usb-$version.jar
[ "$(readlink -f "$resolved")" = "/usr/share/java/norvia-usb-$version.jar" ] ||
    fail "Maven did not resolve com.norvia:norvia-usb:$version to the installed jar"
run maven-app "$emulate" --serial MAVEN-0001 -- java -Xcheck:jni \
    -cp "$scratch/project/target/ups-client-1.0.jar:$resolved" com.example.upsclient.Main 05 06
[ $status -eq 0 ] || fail "the Maven project's program exited with $status"
grep -Fxq "ups-client: UPS MAVEN-0001" "$scratch/maven-app.txt" || fail "the program did not find the emulated UPS"
grep -Fxq "ups-client: row 89 05 06 $(printf '%02x ' $(seq 2 61))3e" "$scratch/maven-app.txt" ||
    fail "the program did not print the emulated UPS's answer row"
! grep -Eq 'WARNING|Warning|FATAL ERROR in native method' "$scratch/maven-app.txt" ||
    fail "JNI checker or signal-handler warnings in the program's output"

# The README's Maven example: a copy of the one norvia-emulate's package installs, built offline against the same copy of
# Debian's repository (the packages' artifacts in Debian's version "debian"), its JUnit tests forked by
# surefire under the installed norvia-emulate (through its bin/java, without a prefix to mvn) unplugging and replugging the UPS through the installed testing client.
# A plain "mvn -o test": surefire forks the test JVM through the installed java under norvia-emulate.
[ -x /usr/share/norvia-emulate/bin/java ] || fail "/usr/share/norvia-emulate/bin/java is missing or not executable"
run maven-junit "$run_maven_example" "$repository" "$junit_project" "$scratch"
[ $status -eq 0 ] || fail "the Maven example's JUnit tests did not pass under the installed norvia-emulate"
for artifact in norvia-usb norvia-usb-testing; do
    resolved=$repository/com/norvia/$artifact/debian/$artifact-debian.jar
    [ "$(readlink -f "$resolved")" = "/usr/share/java/$artifact-$version.jar" ] ||
        fail "Maven did not resolve com.norvia:$artifact:debian to the installed jar"
done

# The README's example program over the installed jar on a plain classpath: as one source file, and
# compiled with javac.
run example-source "$emulate" -- java -Xcheck:jni -cp /usr/share/java/norvia-usb.jar "$example"
[ $status -eq 0 ] && grep -Fq "UPS NORVIA-DEMO-0001 answered: 01 02 0a 03 ..." "$scratch/example-source.txt" ||
    fail "the example program, run from its source over the installed jar, did not print the answer"
run example-javac javac -cp /usr/share/java/norvia-usb.jar -d "$scratch/classes" "$example"
[ $status -eq 0 ] || fail "javac of the example program over the installed jar failed"
run example-classes "$emulate" -- java -Xcheck:jni -cp "/usr/share/java/norvia-usb.jar:$scratch/classes" UpsHello
[ $status -eq 0 ] && grep -Fq "UPS NORVIA-DEMO-0001 answered: 01 02 0a 03 ..." "$scratch/example-classes.txt" ||
    fail "the compiled example program over the installed jar did not print the answer"
! grep -Eq 'WARNING|Warning|FATAL ERROR in native method' "$scratch"/example-*.txt ||
    fail "JNI checker or signal-handler warnings in the example program's output"

# Purged again: no file of the packages is left.
purge || { cat "$scratch/apt.log"; fail "apt-get purge failed"; }
left=()
while read -r path; do
    # The packages' folders stay where other packages have files (/lib, a link to usr/lib on a merged /usr).
    [ ! -d "$path" ] || continue
    if [ -L "$path" ] || [ -f "$path" ]; then left+=("$path"); fi
done <"$scratch/installed.txt"
for dir in /usr/share/doc/libnorviausb-jni /usr/share/doc/libnorviausb-java /usr/share/doc/libnorviausb-java-doc \
           /usr/share/doc/norvia-probe /usr/share/doc/norvia-emulate /usr/share/maven-repo/com/norvia \
           "/usr/lib/$multiarch/jni/libNorviaUsb.so" "/usr/lib/$multiarch/norvia-emulate" \
           /usr/share/doc-base/libnorviausb-java-doc.libnorviausb-java-doc /usr/bin/norvia-emulate /usr/bin/norvia-probe; do
    [ ! -e "$dir" ] || left+=("$dir")
done
[ ${#left[@]} -eq 0 ] || fail "files left after purging: ${left[*]}"
echo "package_install: OK"

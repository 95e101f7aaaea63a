#!/usr/bin/env bash
# Runs the Maven example (examples/maven-junit) as its README says: a copy of the project, built offline
# against a local repository with a plain "mvn -o test" (not under norvia-emulate: surefire forks its test
# JVM through the java under norvia-emulate that the pom names), and checks that every test ran (none
# skipped, as they are outside norvia-emulate) and passed without a JNI checker warning. The caller makes the
# repository (of the installed packages, or of the build's jars).
#
# usage: run_maven_example.sh REPOSITORY PROJECT SCRATCH_DIR [JAVA_UNDER_EMULATOR]
#   JAVA_UNDER_EMULATOR replaces the pom's java under norvia-emulate (the installed one) for surefire.
set -euo pipefail
repository=$1 project=$2 scratch=$3 launcher=${4:-}

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch/maven-junit"
cp -r "$project" "$scratch/maven-junit"
rm -rf "$scratch/maven-junit/target"
status=0
(cd "$scratch/maven-junit" &&
    env -u NORVIA_EMULATE_CONTROL mvn -o --batch-mode -Dstyle.color=never -Dmaven.repo.local="$repository" \
        ${launcher:+"-Dnorvia.javaUnderEmulator=$launcher"} test) >"$scratch/maven-junit.log" 2>&1 || status=$?
cat "$scratch/maven-junit.log"
[ $status -eq 0 ] || fail "mvn -o test exited with $status"
grep -Fxq "[INFO] Tests run: 3, Failures: 0, Errors: 0, Skipped: 0" "$scratch/maven-junit.log" ||
    fail "the example's three tests did not all run and pass"
report=$scratch/maven-junit/target/surefire-reports/TEST-com.example.upsstatus.StatusReaderTest.xml
[ -f "$report" ] || fail "no surefire report $report"
# The JNI checker's forms (as run_jvm.sh finds them) and the JVM's signal check, in the test JVM's output:
# surefire prints its System.out and System.err, and keeps its native standard error in a .dumpstream file of
# its reports. The launcher sends the JVM's native standard output there too: the library's own lines
# ("USING SELECT", twice for each open) are in that file, and never on surefire's channel, which would warn
# "Corrupted STDOUT by directly writing to native stream".
checker='WARNING in native method|WARNING: JNI local refs|Warning: Calling other JNI functions|FATAL ERROR in native method|Warning: SIGPIPE handler modified'
! grep -Eq "$checker" "$scratch/maven-junit.log" "$scratch/maven-junit/target/surefire-reports/"* ||
    fail "JNI checker or signal-handler warnings in the test JVM's output"
! grep -Fq "Corrupted STDOUT" "$scratch/maven-junit.log" ||
    fail "surefire warns of a corrupted channel: native lines reached the test JVM's System.out"
! grep -Fq "USING SELECT" "$scratch/maven-junit.log" || fail "the library's lines reached surefire's console"
grep -Fxq "USING SELECT" "$scratch/maven-junit/target/surefire-reports/"*.dumpstream 2>/dev/null ||
    fail "the library's lines are not in the test JVM's standard error (target/surefire-reports/*.dumpstream)"

# Forked through a plain java instead, the tests are outside norvia-emulate: the extension skips the class
# (surefire counts it as one test, skipped).
status=0
(cd "$scratch/maven-junit" &&
    env -u NORVIA_EMULATE_CONTROL mvn -o --batch-mode -Dstyle.color=never -Dmaven.repo.local="$repository" \
        "-Dnorvia.javaUnderEmulator=$(readlink -f "$(command -v java)")" test) >"$scratch/maven-plain-java.log" 2>&1 ||
    status=$?
[ $status -eq 0 ] || { cat "$scratch/maven-plain-java.log"; fail "mvn -o test with a plain java exited with $status"; }
grep -Fxq "[WARNING] Tests run: 1, Failures: 0, Errors: 0, Skipped: 1" "$scratch/maven-plain-java.log" ||
    { cat "$scratch/maven-plain-java.log"; fail "with a plain java, the example's test class was not skipped"; }
grep -Fq "NORVIA_EMULATE_CONTROL is not set: this process does not run under norvia-emulate" \
    "$scratch/maven-junit/target/surefire-reports/TEST-com.example.upsstatus.StatusReaderTest.xml" ||
    fail "the skipped tests' report does not say why"
echo "maven example: OK"

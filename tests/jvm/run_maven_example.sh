#!/usr/bin/env bash
# Runs the Maven example (examples/maven-junit) as its README says: a copy of the project, built offline
# against a local repository with a plain "mvn -o test" (not under norvia-emulate: surefire forks its test
# JVM through the java under norvia-emulate that the pom names), and checks that every test ran (none
# skipped, as they are outside norvia-emulate) and passed without a JNI checker warning; then that a copy
# whose pom lost its <jvm> line fails, saying what is missing. The caller makes the repository (of the
# installed packages, or of the build's jars).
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

# The same project with the <jvm> line of its pom removed: surefire forks the java that runs mvn, outside
# norvia-emulate, and the pom's norvia.emulated.required makes the extension fail the class, not skip it (a
# build that is not green), with a report that says what is missing; -Dnorvia.emulated.required=false skips
# the class again (surefire counts it as one test, skipped).
rm -rf "$scratch/maven-junit-without-jvm"
cp -r "$scratch/maven-junit" "$scratch/maven-junit-without-jvm"
rm -rf "$scratch/maven-junit-without-jvm/target"
without_jvm=$scratch/maven-junit-without-jvm/pom.xml
grep -q "<jvm>" "$without_jvm" || fail "the example's pom has no <jvm> line"
sed -i '/<jvm>/d' "$without_jvm"
run_without_jvm() {  # LOG [MVN_OPTION...]
    local log=$1
    shift
    (cd "$scratch/maven-junit-without-jvm" &&
        env -u NORVIA_EMULATE_CONTROL mvn -o --batch-mode -Dstyle.color=never -Dmaven.repo.local="$repository" \
            "$@" test) >"$log" 2>&1
}
report=$scratch/maven-junit-without-jvm/target/surefire-reports/TEST-com.example.upsstatus.StatusReaderTest.xml
status=0
run_without_jvm "$scratch/maven-without-jvm.log" || status=$?
[ $status -ne 0 ] || { cat "$scratch/maven-without-jvm.log"; fail "mvn -o test without the pom's <jvm> line passed"; }
grep -Fxq "[ERROR] Tests run: 1, Failures: 1, Errors: 0, Skipped: 0" "$scratch/maven-without-jvm.log" ||
    { cat "$scratch/maven-without-jvm.log"; fail "without the pom's <jvm> line, the test class did not fail"; }
grep -q "BUILD FAILURE" "$scratch/maven-without-jvm.log" ||
    { cat "$scratch/maven-without-jvm.log"; fail "without the pom's <jvm> line, the build did not fail"; }
grep -Fq "NORVIA_EMULATE_CONTROL is not set: this process does not run under norvia-emulate" "$report" &&
    grep -Fq "norvia.emulated.required is true" "$report" &&
    grep -Fq "surefire&apos;s &lt;jvm&gt; names /usr/share/norvia-emulate/bin/java" "$report" ||
    { cat "$report"; fail "the failed class's report does not say what is missing"; }
status=0
run_without_jvm "$scratch/maven-without-jvm-skipping.log" -Dnorvia.emulated.required=false || status=$?
[ $status -eq 0 ] || { cat "$scratch/maven-without-jvm-skipping.log"; fail "mvn -o test -Dnorvia.emulated.required=false without the pom's <jvm> line exited with $status"; }
grep -Fxq "[WARNING] Tests run: 1, Failures: 0, Errors: 0, Skipped: 1" "$scratch/maven-without-jvm-skipping.log" ||
    { cat "$scratch/maven-without-jvm-skipping.log"; fail "with norvia.emulated.required false, the example's test class was not skipped"; }
grep -Fq "NORVIA_EMULATE_CONTROL is not set: this process does not run under norvia-emulate" "$report" ||
    fail "the skipped class's report does not say why"
echo "maven example: OK"

#!/usr/bin/env bash
# Runs the Maven example (examples/maven-junit) as its README says: a copy of the project, built offline
# against a local repository, its JUnit tests under norvia-emulate, and checks that every test ran and
# passed without a JNI checker warning. The caller makes the repository (of the installed packages, or of
# the build's jars).
#
# usage: run_maven_example.sh NORVIA_EMULATE REPOSITORY PROJECT SCRATCH_DIR
set -euo pipefail
emulate=$1 repository=$2 project=$3 scratch=$4

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch/maven-junit"
cp -r "$project" "$scratch/maven-junit"
rm -rf "$scratch/maven-junit/target"
status=0
(cd "$scratch/maven-junit" &&
    "$emulate" -- mvn -o --batch-mode -Dstyle.color=never -Dmaven.repo.local="$repository" test) \
    >"$scratch/maven-junit.log" 2>&1 || status=$?
cat "$scratch/maven-junit.log"
[ $status -eq 0 ] || fail "norvia-emulate -- mvn -o test exited with $status"
grep -Fxq "[INFO] Tests run: 3, Failures: 0, Errors: 0, Skipped: 0" "$scratch/maven-junit.log" ||
    fail "the example's three tests did not all run and pass"
report=$scratch/maven-junit/target/surefire-reports/TEST-com.example.upsstatus.StatusReaderTest.xml
[ -f "$report" ] || fail "no surefire report $report"
# The JNI checker's forms (as run_jvm.sh finds them) and the JVM's signal check, in the test JVM's output:
# surefire prints it, and keeps what was written to the native standard output in a .dumpstream file of its
# reports (the library's own "USING SELECT" line goes there, with surefire's warning "Corrupted STDOUT").
checker='WARNING in native method|WARNING: JNI local refs|Warning: Calling other JNI functions|FATAL ERROR in native method|Warning: SIGPIPE handler modified'
! grep -Eq "$checker" "$scratch/maven-junit.log" "$scratch/maven-junit/target/surefire-reports/"* ||
    fail "JNI checker or signal-handler warnings in the test JVM's output"
echo "maven example: OK"

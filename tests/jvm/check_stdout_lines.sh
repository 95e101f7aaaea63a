#!/usr/bin/env bash
# Where the library's own lines ("USING SELECT", the listening task's) go, and the way the API's package page
# and README.Debian give a command-line tool to keep its standard output for its results: one exchange under
# norvia-emulate by StdoutResults.java (beside this script) for each way of printing the result.
#
# usage: check_stdout_lines.sh NORVIA_EMULATE JAVA LIBRARY_DIR HOST_JAR
set -uo pipefail
emulate=$1 java=$2 library_dir=$3 host_jar=$4
tool=("$java" -Xcheck:jni "-Djava.library.path=$library_dir" -cp "$host_jar" "$(dirname "$0")/StdoutResults.java")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
library_lines='USING SELECT
USING SELECT
InputReportListeningTask: Constructed
InputReportListeningTask: starting
InputReportListeningTask: finished'
result='result: 01 02 0a'
failures=0

# check NAME EXPECTED_STDOUT EXPECTED_STDERR MODE [REDIRECTIONS]: the tool's standard output and error, the
# library's lines in their order (the result line taken out of the output that has it, wherever it came).
check() {
    local name=$1 expected_out=$2 expected_err=$3 mode=$4 redirections=${5:-}
    local status=0
    printf 'earlier line\n' >"$scratch/out"
    "$emulate" --quiet -- sh -c 'exec "$@" '"$redirections" sh "${tool[@]}" "$mode" \
        >>"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    local out err
    out=$(tail -n +2 "$scratch/out") err=$(cat "$scratch/err")
    if [ $status -eq 0 ] && [ "$(head -1 "$scratch/out")" = "earlier line" ] &&
        [ "$out" = "$expected_out" ] && [ "$err" = "$expected_err" ]; then
        echo "ok   $name"
    else
        failures=$((failures + 1))
        echo "FAIL $name (exit $status): standard output after the earlier line, then standard error:"
        cat "$scratch/out" | sed 's/^/     1| /'
        sed 's/^/     2| /' "$scratch/err"
    fi
}

# The result comes after the task's "starting" and before its "finished" (the device is open meanwhile).
with_result=$(sed "/: starting\$/a $result" <<<"$library_lines")
check "System.out: the result among the library's lines" "$with_result" "" system-out
check "System.setOut to stderr leaves the library's lines on descriptor 1" "$with_result" "" set-out
check "launcher 3>&1 1>&2, the result on /dev/fd/3: standard output holds the result alone" \
    "$result" "$library_lines" fd3 '3>&1 1>&2'
[ $failures -eq 0 ] || { echo "FAIL: $failures of the cases"; exit 1; }
echo "jvm_stdout_lines: OK"

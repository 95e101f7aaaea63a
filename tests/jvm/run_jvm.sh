#!/usr/bin/env bash
# Runs a JVM with the JNI checker on (-Xcheck:jni), shows its output, and fails when the JVM fails or
# when its output holds a warning or error of the JNI checker. JUnit tests that start child JVMs copy
# the children's output into their own, so a child's warning fails the run too.
#
# usage: run_jvm.sh JAVA [JVM and program arguments...]
set -uo pipefail
java=$1
shift

log=$(mktemp "${TMPDIR:-/tmp}/norvia-jvm.XXXXXX")
trap 'rm -f "$log"' EXIT

"$java" -Xcheck:jni "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# The checker's forms: "WARNING in native method: ...", "WARNING: JNI local refs: ...",
# "Warning: Calling other JNI functions in the scope of Get/Release...Critical", "FATAL ERROR in native method".
# Not counted: "Warning: SIGPIPE handler modified!" and its table of handlers, the JVM's signal check:
# GLib, inside the emulator's testbed, ignores SIGPIPE for its sockets.
checker_lines=$(grep -E 'WARNING|Warning: Calling other JNI functions|FATAL ERROR in native method' "$log")
if [ -n "$checker_lines" ]; then
    echo "FAIL: the JVM's output holds JNI checker warnings:" >&2
    echo "$checker_lines" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "FAIL: the JVM exited with status $status" >&2
    exit "$status"
fi

#!/usr/bin/env bash
# Runs the emulated-UPS demo and checks that it showed one whole exchange: the UPS found, the message
# sent, the echo row printed, the report received, status 0, and no JNI checker warning.
#
# usage: check_demo.sh EMULATED_UPS_DEMO
set -uo pipefail
output=$("$1" 2>&1)
status=$?
printf '%s\n' "$output"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "the demo exited with status $status"
for line in 'path text: HID\Vid_0b2c&Pid_0001\NORVIA-DEMO-0001\n' \
            'Sent 3 bytes: 01 02 0a' \
            '  00: 89 01 02 0a 03 04 05 06 07 08 09 0a 0b 0c 0d 0e' \
            '  report type 2, ID 0x90: 01 02 0a'; do
    grep -Fq -- "$line" <<<"$output" || fail "missing from the demo's output: $line"
done
! grep -Eq 'WARNING|Warning|FATAL ERROR in native method' <<<"$output" || fail "JNI checker or signal-handler warning in the demo's output"
echo "jvm_demo: OK"

#!/usr/bin/env bash
# norvia-emulate's options and exit statuses, seen through the probe in a JVM under -Xcheck:jni (and
# through plain commands): each case runs it once and checks the status and the lines it expects. No
# output may hold a JNI checker or signal-handler warning.
#
# usage: check_emulate.sh NORVIA_EMULATE JAVA CLASSPATH LIBRARY_DIR HOST_JAR EXAMPLE_SOURCE TESTING_JAR AGENT_JAR
#   EXAMPLE_SOURCE is the README's example program, run as a single source file over HOST_JAR;
#   TESTING_JAR the control socket's client, over which ControlCommands.java (beside this script) sends
#   commands to it; AGENT_JAR the launcher's system-out-agent.jar.
set -uo pipefail
emulate=$1 java=$2 classpath=$3 library_dir=$4 host_jar=$5 example=$6 testing_jar=$7 agent_jar=$8
control=("$java" -cp "$testing_jar" "$(dirname "$0")/ControlCommands.java")
probe=("$java" -Xcheck:jni "-Djava.library.path=$library_dir" -cp "$classpath" com.norvia.tools.Probe)
failures=0

# check NAME STATUS 'LINE|LINE...' ARGUMENTS OF norvia-emulate...
check() {
    local name=$1 expected_status=$2 lines=$3
    shift 3
    local output status=0
    output=$("$emulate" "$@" 2>&1) || status=$?
    local problems=()
    [ "$status" -eq "$expected_status" ] || problems+=("exit status $status, not $expected_status")
    local line
    IFS='|' read -r -a expected_lines <<<"$lines"
    for line in "${expected_lines[@]}"; do
        grep -Fq -- "$line" <<<"$output" || problems+=("missing: $line")
    done
    ! grep -Eq 'WARNING|Warning|FATAL ERROR in native method' <<<"$output" || problems+=("a JVM warning")
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok   $name"
    else
        failures=$((failures + 1))
        echo "FAIL $name: ${problems[*]}"
        sed 's/^/     | /' <<<"$output"
    fi
}

row='  00: 89 01 02 0a 03 04 05 06 07 08 09 0a 0b 0c 0d 0e'
check "answers like the demo" 0 \
    "serial:    NORVIA-DEMO-0001|Sent 3 bytes: 01 02 0a|$row|norvia-emulate: the emulated UPS received 1 output report|  report type 2, ID 0x90: 01 02 0a" \
    -- "${probe[@]}" 01 02 0a
check "--serial" 0 'path text: HID\Vid_0b2c&Pid_0001\EMU-7 X\n|serial:    EMU-7 X' \
    --serial "EMU-7 X" -- "${probe[@]}"
check "--silent answers nothing" 1 'Sent 1 byte: 7f|No row came within 400 ms.|  report type 2, ID 0x90: 7f' \
    --silent -- "${probe[@]}" 7f
check "--delay within the read's 400 ms" 0 "$row" --delay 100 -- "${probe[@]}" 01 02 0a
check "--delay beyond the read's 400 ms" 1 'No row came within 400 ms.|  report type 2, ID 0x90: 01 02 0a' \
    --delay 1500 -- "${probe[@]}" 01 02 0a
# The unplugged node leaves /dev/usb, as at a real unplug: the probe finds no UPS, status 3.
check "--unplug-after 0: gone before the JVM looks" 3 \
    'norvia-emulate: the UPS on /dev/usb/hiddev0 is unplugged; its node is gone|No UPS found: /dev/usb does not exist.|/dev/usb does not exist: the kernel shows no hiddev device.' \
    --unplug-after 0 -- "${probe[@]}"
# A program that keeps the UPS open sees the unplug as UNPLUGGED; the probe run after it finds no UPS. The
# unplug comes with the program's second message, so its first exchange is answered however slowly the JVM
# starts.
api=("$java" -Xcheck:jni "-Djava.library.path=$library_dir" -cp "$host_jar" "$(dirname "$0")/UnplugAfter.java")
check "--unplug-after-reports 2: the API's exchange fails as UNPLUGGED, then the probe finds no UPS" 0 \
    'before -> answered true|after -> UNPLUGGED, isUnplugged true|probe exit 3|norvia-emulate: the UPS on /dev/usb/hiddev0 is unplugged; its node is gone' \
    --unplug-after-reports 2 -- bash -c '"${@:1:'${#api[@]}'}" && { "${@:'$((${#api[@]} + 1))'}" >/dev/null; echo "probe exit $?"; }' \
    api-then-probe "${api[@]}" "${probe[@]}"
check "a user's own program, as the README runs it" 0 "UPS NORVIA-DEMO-0001 answered: 01 02 0a 03 ..." \
    -- "$java" -Xcheck:jni "-Djava.library.path=$library_dir" -cp "$host_jar" "$example"
# The command runs until it sees the node go (at most 10 s), so the unplug comes while it runs.
check "--unplug-after 1 while the command runs" 0 'gone while the command ran|norvia-emulate: the UPS on /dev/usb/hiddev0 is unplugged' \
    --unplug-after 1 -- sh -c 'for _ in $(seq 200); do [ -e /dev/usb/hiddev0 ] || { echo "gone while the command ran"; exit 0; }; sleep 0.05; done; exit 1'
check "--quiet prints nothing of its own" 0 "$row" --quiet -- "${probe[@]}" 01 02 0a
# The whole output first: grep -q leaving early would end norvia-emulate with SIGPIPE and, under pipefail,
# hide the very lines looked for.
quiet_output=$("$emulate" --quiet -- "${probe[@]}" 01 2>&1)
if grep -q '^norvia-emulate:' <<<"$quiet_output"; then
    failures=$((failures + 1)); echo "FAIL --quiet: norvia-emulate printed lines of its own"
fi
check "the command's status is passed on" 3 "" --quiet -- sh -c 'exit 3'
check "a command ended by a signal" 143 "" --quiet -- sh -c 'kill -TERM $$'
check "a command that does not exist" 127 "norvia-emulate: cannot run /nonexistent/command" -- /nonexistent/command
check "no command" 125 "no command given after" --serial X
check "an unknown option" 125 'unknown option "--loud"' --loud -- true
check "a delay that is no number" 125 "--delay needs a whole number of 0 or more" --delay soon -- true
check "--unplug-after-reports 0" 125 "--unplug-after-reports needs a count of 1 or more" --unplug-after-reports 0 -- true
check "--devices with an item it does not know" 125 '--devices: a device is ups, ups:SERIAL, hid or lp, not "usb"' \
    --devices ups,usb -- true
check "--unplug-after without a UPS" 125 "but --devices has no UPS" --devices hid --unplug-after 1 -- true
# Another vendor's HID device and a printer first: the UPS is hiddev2, the printer lp1, as the kernel numbers
# them, each with its vendor in sysfs.
check "--devices hid,lp,ups" 0 \
    "norvia-emulate: another vendor's HID device on /dev/usb/hiddev0: vendor 0x046d, product 0xc52b, mode 0600 (hid1)|norvia-emulate: USB printer on /dev/usb/lp1: vendor 0x04b8, product 0x0202 (lp1)|norvia-emulate: emulated UPS on /dev/usb/hiddev2: vendor 0x0b2c, product 0x0001, serial NORVIA-DEMO-0001 (ups1)|listed: hiddev0 hiddev2 lp1|vendors: 046d 04b8 0b2c" \
    --devices hid,lp,ups -- bash -c 'echo "listed:" $(ls /dev/usb); echo "vendors:" $(cat /sys/class/usbmisc/{hiddev0,lp1,hiddev2}/device/../idVendor)'
# The probe on such a machine: every UPS listed at its node, --serial takes the second, whose answer names it.
check "--devices hid,ups,ups:SN-B: the probe lists both UPSes at their nodes, --serial takes the second" 0 \
    "2 UPS found:|  [0] node:      /dev/usb/hiddev1|  [1] node:      /dev/usb/hiddev2|      serial:    SN-B|Opened the UPS at /dev/usb/hiddev2|  00: 89 01 02 0a 53 4e 2d 42 07 08 09 0a 0b 0c 0d 0e" \
    --devices hid,ups,ups:SN-B -- "${probe[@]}" --serial SN-B 01 02 0a
check "--speak-every 0" 125 "--speak-every needs a period of 1 to 3600000 ms" --speak-every 0 -- true
check "--speak-every beyond an hour" 125 "--speak-every needs a period of 1 to 3600000 ms" --speak-every 3600001 -- true
# The UPS speaks from the start, and the count and the socket's commands say so; the probe's exchange
# still gets its own answer.
check "--speak-every: reports of its own, counted and changed through the socket" 0 \
    "wait-spoken 3 -> reached|speak-every 20 -> speaking every 20 ms|speak 7 -> spoke 7|speak-stop -> not speaking|speak-every 0 -> not speaking|$row|norvia-emulate: the emulated UPS sent " \
    --speak-every 5 -- bash -c '"${@:1:'${#control[@]}'}" "wait-spoken 3" "speak-every 20" "speak 7" speak-stop "speak-every 0" &&
        "${@:'$((${#control[@]} + 1))'}" 01 02 0a' \
    speaking "${control[@]}" "${probe[@]}"
check "--help" 0 "usage: norvia-emulate [options] -- COMMAND [ARG...]|  replug               an unplugged UPS" --help

# A user other than root cannot look at the open files of root's processes: with a message and no other
# process found holding the node, the probe says once on standard error how many of those that may open the
# node it could not look at (not the kernel threads); with --force, which sends whatever the look finds, it
# says nothing of them. Run as nobody, when this runs as root and nobody may read the build.
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp TMPDIR=/tmp)
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
    "${as_nobody[@]}" test -r "$library_dir/libNorviaUsb.so" -a -x "$emulate"; then
    unseen='probe: found no other process with /dev/usb/hiddev0 open, but could not look at the open files of'
    for force in "" --force; do
        status=0
        nobody_err=$(mktemp)
        nobody_output=$("${as_nobody[@]}" "$emulate" --quiet -- "${probe[@]}" $force 01 02 0a 2>"$nobody_err") ||
            status=$?
        nobody_errors=$(cat "$nobody_err"); rm -f "$nobody_err"
        expected=1
        [ -z "$force" ] || expected=0
        if [ $status -eq 0 ] && [ "$(grep -cF -- "$unseen" <<<"$nobody_errors")" -eq $expected ] &&
            ! grep -Fq -- "$unseen" <<<"$nobody_output" && grep -Fq "$row" <<<"$nobody_output"; then
            echo "ok   as nobody${force:+ with $force}: $expected line(s) on standard error on the processes it could not look at, then the exchange"
        else
            failures=$((failures + 1))
            echo "FAIL as nobody${force:+ with $force}: exit status $status, or not $expected line(s) on standard error on the unseen:"
            sed 's/^/     out | /' <<<"$nobody_output"
            sed 's/^/     err | /' <<<"$nobody_errors"
        fi
    done
    # norvia-emulate as root, its command as nobody (--other-users): the UPS's node (0666) serves the probe's
    # exchange, another vendor's (root's 0600) refuses nobody's open, and the control socket answers nobody.
    check "--other-users: nobody's probe uses the UPS, another vendor's node refuses nobody" 0 \
        "$row|refused: Permission denied|devices -> ups1=hiddev0 hid1=hiddev1" \
        --devices ups,hid --other-users -- "${as_nobody[@]}" bash -c '"${@:1:'${#probe[@]}'}" 01 02 0a &&
            { exec 3<>/dev/usb/hiddev1 && echo "opened"; } 2>&1 | sed "s/.*hiddev1: /refused: /" &&
            "${@:'$((${#probe[@]} + 1))'}" devices' \
        nobody "${probe[@]}" "${control[@]}"
    # Another vendor's node (root's 0600) came first: nobody's probe finds the UPS at hiddev1 and leaves the
    # other node alone (status 0, not 6: a node of another vendor is no unusable UPS).
    check "--other-users: another vendor's node first, nobody's probe lists the UPS at hiddev1" 0 \
        "1 UPS found:|  [0] node:      /dev/usb/hiddev1" \
        --devices hid,ups --other-users -- "${as_nobody[@]}" "${probe[@]}"
else
    echo "skip as nobody: needs root, setpriv and a build that nobody may read"
fi

# A node that opens although its mode keeps this process out is judged by the open. norvia-emulate and the
# probe run as nobody, whose node (a pseudo-terminal of nobody) the command first makes mode 000: without a
# capability the open is refused (status 4); with CAP_DAC_OVERRIDE it opens, and the probe lists the UPS and
# makes the exchange as on any node that opens (status 0), whatever the mode says.
mode_000_then=(bash -c 'target=$(readlink /dev/usb/hiddev0); case $target in /*) ;; *) target=/dev/usb/$target;; esac
    chmod 000 "$target" && echo "mode $(stat -L -c %a /dev/usb/hiddev0), owner $(stat -L -c %U /dev/usb/hiddev0)"
    exec "$@"' mode-000-then)
with_dac_override=(--inh-caps=+dac_override --ambient-caps=+dac_override)
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
    "${as_nobody[@]}" test -r "$library_dir/libNorviaUsb.so" -a -x "$emulate"; then
    emulate=${as_nobody[0]} check "as nobody, its node mode 000: the open is refused" 4 \
        "mode 0, owner nobody|A Norvia UPS is at /dev/usb/hiddev0, but this user (nobody) cannot open it: Permission denied. Nothing sent." \
        "${as_nobody[@]:1}" "$emulate" --quiet -- "${mode_000_then[@]}" "${probe[@]}" 01 02 0a
    emulate=${as_nobody[0]} check "as nobody with CAP_DAC_OVERRIDE, its node mode 000: the open decides, not the mode" 0 \
        "mode 0, owner nobody|1 UPS found:|  [0] node:      /dev/usb/hiddev0|Opened the UPS at /dev/usb/hiddev0|$row" \
        "${as_nobody[@]:1:3}" "${with_dac_override[@]}" "${as_nobody[@]:4}" "$emulate" --quiet -- \
        "${mode_000_then[@]}" "${probe[@]}" 01 02 0a
else
    echo "skip a node of mode 000: needs root, setpriv and a build that nobody may read"
fi

# The control socket: named to the command, a socket in a folder of its own, both gone once it has ended.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-emulate.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
control_case() {  # control_case NAME STATUS: the command's output in $scratch/out, its socket's path in $socket
    local name=$1 expected=$2
    shift 2
    local status=0
    "$emulate" --quiet "$@" >"$scratch/out" 2>&1 || status=$?
    socket=$(head -n 1 "$scratch/out")
    if [ "$status" -ne "$expected" ]; then
        failures=$((failures + 1)); echo "FAIL $name: exit status $status, not $expected"; sed 's/^/     | /' "$scratch/out"
    elif [ -z "$socket" ] || [ -e "$socket" ]; then
        failures=$((failures + 1)); echo "FAIL $name: the control socket \"$socket\" is left, or was not named"
    else
        echo "ok   $name"
    fi
}
control_case "the control socket is a socket while the command runs" 0 -- \
    sh -c 'echo "$NORVIA_EMULATE_CONTROL"; test -S "$NORVIA_EMULATE_CONTROL"'
if [ -n "$socket" ] && [ -e "$(dirname "$socket")" ]; then
    failures=$((failures + 1)); echo "FAIL the control socket's folder $(dirname "$socket") is left"
fi
control_case "--control PATH" 0 --control "$scratch/ctl" -- sh -c 'echo "$NORVIA_EMULATE_CONTROL"; test -S "$NORVIA_EMULATE_CONTROL"'
grep -Fxq "$scratch/ctl" "$scratch/out" || { failures=$((failures + 1)); echo "FAIL --control: not named to the command"; }
touch "$scratch/taken"
check "--control at a path that exists" 125 "cannot make the control socket $scratch/taken: Address already in use" \
    --control "$scratch/taken" -- true
[ -e "$scratch/taken" ] || { failures=$((failures + 1)); echo "FAIL --control removed a file it did not make"; }
# Commands through the client from a command run under it: the UPS that --unplug-after unplugged has no
# node, and a replug (or a reset) brings it back, while a replug of a plugged UPS leaves it; --silent and
# --delay are what the socket changes, and the status shows, until a reset.
check "a replug after --unplug-after" 0 \
    "node -> gone|unplug -> refused: norvia-emulate refused \"unplug\": the UPS is unplugged already|speak 1 -> refused: norvia-emulate refused \"speak 1\": the UPS is unplugged: it sends nothing|replug -> plugged in|node -> listed|replug -> plugged in already|status -> plugged delay 0 answering speak-every 0|unplug -> unplugged|reset -> reset|node -> listed" \
    --unplug-after 0 -- "${control[@]}" node unplug "speak 1" replug node replug status unplug reset node
check "--silent and --delay, then changed" 0 \
    "answer -> answering|delay -> refused: norvia-emulate refused \"delay\": delay takes one argument|delay 5 -> delay 5|reports -> 0" \
    --silent --delay 300 -- "${control[@]}" answer delay "delay 5" reports
check "the options in the status, and a reset that undoes them" 0 \
    "status -> plugged delay 300 silent speak-every 50|reset -> reset|status -> plugged delay 0 answering speak-every 0" \
    --silent --delay 300 --speak-every 50 -- "${control[@]}" status reset status

# The java under norvia-emulate that surefire forks (packaging/java-under-emulator, installed as bin/java
# with its agent one folder up), run in place of norvia-emulate by check, with this norvia-emulate first in
# PATH and a java of its own that prints its arguments and the control socket it finds.
mkdir -p "$scratch/launcher/bin"
ln -s "$(realpath "$(dirname "$0")/../../packaging/java-under-emulator")" "$scratch/launcher/bin/java"
ln -s "$(realpath "$agent_jar")" "$scratch/launcher/system-out-agent.jar"
launcher=$scratch/launcher/bin/java
agent="-javaagent:$scratch/launcher/bin/../system-out-agent.jar=9"
mkdir -p "$scratch/jdk/bin" "$scratch/no-jdk"
printf '#!/bin/sh\necho "fake java $* control=${NORVIA_EMULATE_CONTROL:-none}"\n' >"$scratch/jdk/bin/java"
chmod +x "$scratch/jdk/bin/java"
launcher_path=$(dirname "$emulate"):$PATH
emulate=$launcher JAVA_HOME=$scratch/jdk PATH=$launcher_path NORVIA_EMULATE_CONTROL= \
    check "the launcher: \$JAVA_HOME's java, under a norvia-emulate of its own" 0 \
    "fake java $agent -Xcheck:jni -jar booter.jar control=/" -Xcheck:jni -jar booter.jar
emulate=$launcher JAVA_HOME=$scratch/no-jdk PATH=$scratch/jdk/bin:$launcher_path NORVIA_EMULATE_CONTROL= \
    check "the launcher: java from PATH when \$JAVA_HOME has none" 0 "fake java $agent -version control=/" -version
emulate=$launcher JAVA_HOME=$scratch/jdk PATH=$launcher_path NORVIA_EMULATE_CONTROL=/outer/control \
    check "the launcher under norvia-emulate already: java directly, on the same UPS" 0 \
    "fake java $agent -version control=/outer/control" -version
# With a real java: System.out stays on the launcher's standard output, and what the library writes to the
# process's (its "USING SELECT", twice for the probe's one open, and its listening task's lines) goes to
# standard error, so that a runner reading System.out as its channel (surefire) gets nothing else there.
launcher_status=0
JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$java")")") PATH=$launcher_path NORVIA_EMULATE_CONTROL= \
    "$launcher" -Xcheck:jni "-Djava.library.path=$library_dir" -cp "$classpath" com.norvia.tools.Probe 01 02 0a \
    >"$scratch/launcher.out" 2>"$scratch/launcher.err" || launcher_status=$?
if [ $launcher_status -eq 0 ] && grep -Fxq "$row" "$scratch/launcher.out" &&
    ! grep -Eq 'USING SELECT|InputReportListeningTask' "$scratch/launcher.out" &&
    [ "$(grep -cFx "USING SELECT" "$scratch/launcher.err")" -eq 2 ] &&
    grep -Fxq "InputReportListeningTask: starting" "$scratch/launcher.err" &&
    ! grep -Eq 'WARNING|Warning|FATAL ERROR in native method' "$scratch/launcher.out" "$scratch/launcher.err"; then
    echo "ok   the launcher: System.out on standard output, the library's lines on standard error"
else
    failures=$((failures + 1))
    echo "FAIL the launcher: exit status $launcher_status, or the lines are not where they belong:"
    sed 's/^/     out | /' "$scratch/launcher.out"
    sed 's/^/     err | /' "$scratch/launcher.err"
fi
launcher_output=$(JAVA_HOME=$scratch/jdk PATH=$launcher_path NORVIA_EMULATE_CONTROL= "$launcher" -version 2>&1)
[ "$launcher_output" = "${launcher_output//norvia-emulate:/}" ] ||
    { failures=$((failures + 1)); echo "FAIL the launcher's norvia-emulate is not quiet: $launcher_output"; }

# A SIGTERM to norvia-emulate reaches the command; norvia-emulate then ends with its status and cleans up.
# Its output file is made before it starts: the wait below sees its own command's line, not an old file's.
: >"$scratch/term"
"$emulate" --quiet -- sh -c 'echo "$NORVIA_EMULATE_CONTROL"; exec sleep 30' >>"$scratch/term" 2>&1 &
emulate_pid=$!
for _ in $(seq 100); do [ -s "$scratch/term" ] && break; sleep 0.1; done  # a deadline of 10 s for its start
kill -TERM $emulate_pid
status=0
wait $emulate_pid || status=$?
socket=$(head -n 1 "$scratch/term")
if [ $status -eq 143 ] && [ -n "$socket" ] && [ ! -e "$socket" ] && [ ! -e "$(dirname "$socket")" ]; then
    echo "ok   SIGTERM goes on to the command, and the socket and its folder go"
else
    failures=$((failures + 1)); echo "FAIL SIGTERM: exit status $status (143 expected), socket \"$socket\":"
    sed 's/^/     | /' "$scratch/term"
fi

[ $failures -eq 0 ] || { echo "FAIL: $failures case(s) of norvia-emulate"; exit 1; }
echo "norvia-emulate: OK"

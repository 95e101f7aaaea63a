#!/bin/sh
# The rig's job inside the virtual machine, run by its /init:
#   guest-job.sh smoke|test|bench|soak|gadget-end RIG_DIR
# RIG_DIR is the rig's build folder as the guest sees it (the build folder is /build).
# Starts the UPS gadget (which sends a report of its own every 50 ms from its start, as a real UPS
# does), waits for the kernel's hiddev node, checks the C client's exchanges, then:
#   smoke       nothing more
#   test        the JUnit classes of real-device tests against libNorviaUsb.so, with a soak of
#               $soak_exchanges exchanges
#   bench       the exchange timed through the library from Java and through the C client
#   soak        the soak alone, of as many exchanges as rigsoak=N on the kernel command line says
#   gadget-end  kills the gadget and checks that the job says how it ended
# With rigother=1 on the kernel command line (and rigudcs=2: two dummy USB controllers), another
# vendor's HID device, the kernel's own HID gadget function with a vendor-defined collection, is
# plugged in first on the first controller and takes hiddev0; the UPS gadget then binds to the
# second and is hiddev1, and the test job adds the tests that unplug and replug the two in turn.
# The JVM loads libNorviaUsb.so from the build folder, or with riglib=DIR on the kernel command line
# from DIR in the guest's own /usr (a package's library, whose SHA-256 riglibsha=HASH gives); the job
# checks that the library the JVM mapped is that file.
# Prints "RIG FAIL: ..." for what failed and exits non-zero. Whenever the gadget ends, the job
# prints "gadget ended: exit N" or "gadget ended: signal NAME" and the gadget's last lines.
job=$1
rig=$2
# The guest's own Java 17, whatever its architecture.
java=$(echo /usr/lib/jvm/java-17-openjdk-*/bin/java)
junit=/usr/share/java/junit-platform-console-standalone.jar
# The UPS's node: hiddev0, or hiddev1 behind the other device.
node=/dev/usb/hiddev0
ups_vendor=0b2c
control=/run/ups-control
gadget_log=/tmp/ups-gadget.log
# Written once the gadget has ended: how it ended and its last lines.
gadget_ended=/tmp/ups-gadget-ended
# The JUnit run takes some 150 s, 100 of them the two threads' 8,000 writes (twice that on a busy host,
# where two guest CPUs share two host CPUs with a build). The limit stops a JVM that hangs where no test's
# own deadline looks.
jvm_limit_s=600
# Messages each of the two threads writes at once in the JUnit run.
parallel_messages=4000
# Exchanges of the soak in the JUnit run (some 12 s in the x86, arm64 and armhf guests; a library
# that loses 1 exchange in 100 to the gadget's own reports lost 11 to 15 of them); rigsoak=N on the
# kernel command line sets the count, for the soak job and the JUnit run alike, and gives the JVM a
# tenth of a second more per exchange.
soak_exchanges=1000
other_first=
soak_given=
# Where the JVM finds libNorviaUsb.so, and the SHA-256 that file must have (none: not checked).
library_dir=/build
library_sha=
for word in $(cat /proc/cmdline); do
    case "$word" in
        rigsoak=*) soak_exchanges=${word#rigsoak=} soak_given=1 ;;
        riglib=*) library_dir=${word#riglib=} ;;
        riglibsha=*) library_sha=${word#riglibsha=} ;;
        rigother=1) other_first=1 node=/dev/usb/hiddev1 ;;
    esac
done
[ -n "$soak_given" ] && jvm_limit_s=$((jvm_limit_s + soak_exchanges / 10))
# The other vendor's device: pid.codes' test vendor and product, the kernel's HID gadget function with one
# vendor-defined application collection (page 0xFF00) of an 8-byte input and an 8-byte output report.
other_gadget=/sys/kernel/config/usb_gadget/other
other_vendor=1209
other_udc=dummy_udc.0
ups_udc=dummy_udc.1
# Exchanges each side of the benchmark times (after the library's warm-up of 30).
bench_count=1000

fail() {
    [ -e "$gadget_ended" ] && sed 's/^/rig: /' "$gadget_ended"
    echo "RIG FAIL: $*"
    exit 1
}

say() {
    echo "rig: [$(cut -d' ' -f1 /proc/uptime) s] $*"
}

# Runs the gadget with its lines in $gadget_log; when it ends, writes and prints how (its exit
# status, or the signal that ended it: the shell's status 128 + N) and its last lines.
run_gadget() {
    "$rig/ups-gadget" 0x0001 NRV-RIG-0042 "$control" ${other_first:+$ups_udc} 2>> "$gadget_log" &
    echo $! > /tmp/ups-gadget.pid
    wait $!
    status=$?
    if [ "$status" -gt 128 ]; then
        how="signal $(kill -l $((status - 128)))"
    else
        how="exit $status"
    fi
    {
        echo "gadget ended: $how"
        echo "gadget's last lines:"
        tail -n 12 "$gadget_log" | sed 's/^/    /'
    } > "$gadget_ended.new"
    mv "$gadget_ended.new" "$gadget_ended"
    sed 's/^/rig: /' "$gadget_ended"
}

# The hiddev node (/dev/usb/hiddevN) whose USB device is of vendor $1 (four hex digits), as sysfs shows
# it; nothing when there is none.
node_of_vendor() {
    for class_device in /sys/class/usbmisc/hiddev*; do
        [ "$(cat "$class_device/device/../idVendor" 2>/dev/null)" = "$1" ] && echo "/dev/usb/${class_device##*/}"
    done
}

# Waits up to 10 s until a hiddev node of vendor $1 is there, and fails unless it is $2.
await_node_of_vendor() {
    waited=0
    while :; do
        found=$(node_of_vendor "$1")
        [ -n "$found" ] && [ -e "$found" ] && break
        gadget_alive || fail "the UPS gadget ended before a node of vendor $1 appeared ($(gadget_end))"
        [ "$waited" -ge 100 ] && fail "no hiddev node of vendor $1 10 s after its device was bound"
        sleep 0.1
        waited=$((waited + 1))
    done
    [ "$found" = "$2" ] || fail "the device of vendor $1 is $found, not $2"
}

# Makes the other vendor's device in configfs and binds it to the first controller.
plug_other_device() {
    mkdir "$other_gadget" || fail "mkdir $other_gadget"
    (
        cd "$other_gadget" || exit 1
        echo 0x$other_vendor > idVendor && echo 0x0001 > idProduct && echo 0x0100 > bcdDevice && echo 0x0200 > bcdUSB &&
            mkdir strings/0x409 configs/c.1 functions/hid.other &&
            echo "Rig" > strings/0x409/manufacturer && echo "Vendor-defined HID device" > strings/0x409/product &&
            echo "RIG-OTHER-1" > strings/0x409/serialnumber && echo 100 > configs/c.1/MaxPower &&
            echo 0 > functions/hid.other/protocol && echo 0 > functions/hid.other/subclass &&
            echo 8 > functions/hid.other/report_length &&
            printf '\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\010\011\001\201\002\011\001\221\002\300' \
                > functions/hid.other/report_desc &&
            ln -s "$other_gadget/functions/hid.other" configs/c.1/ &&
            echo "$other_udc" > UDC
    ) || fail "making the other vendor's HID device in $other_gadget"
    say "the other vendor's HID device (${other_vendor}:0001) bound to $other_udc"
}

gadget_alive() {
    [ ! -e "$gadget_ended" ]
}

# The first line of the gadget's end, e.g. "gadget ended: signal PIPE".
gadget_end() {
    head -n 1 "$gadget_ended"
}

# Ends the JVM (a thread dump first) when the gadget has gone or the JVM runs too long: a test
# waiting for a gadget that is not there would wait for ever. Notes in /tmp/jvm-library the path of
# the libNorviaUsb.so that the JVM has mapped, once it has.
watch_jvm() {
    jvm=$1
    waited=0
    while [ -d "/proc/$jvm" ]; do
        if [ ! -e /tmp/jvm-library ]; then
            mapped=$(grep -o '/[^ ]*/libNorviaUsb\.so$' "/proc/$jvm/maps" 2>/dev/null | head -n 1)
            [ -z "$mapped" ] || echo "$mapped" > /tmp/jvm-library
        fi
        if ! gadget_alive; then
            echo "the UPS gadget ended while the JVM ran ($(gadget_end))" > /tmp/jvm-stopped
        elif [ "$waited" -ge "$jvm_limit_s" ]; then
            echo "the JVM did not end within $jvm_limit_s s (its threads are dumped above)" > /tmp/jvm-stopped
        fi
        if [ -e /tmp/jvm-stopped ]; then
            kill -QUIT "$jvm"
            sleep 5
            kill -KILL "$jvm"
            return
        fi
        sleep 1
        waited=$((waited + 1))
    done
}

# Fails unless the JVM that ran mapped $library_dir/libNorviaUsb.so, and with riglibsha= unless that
# file's SHA-256 is the package's.
check_library() {
    loaded=$(cat /tmp/jvm-library 2>/dev/null)
    [ -n "$loaded" ] || fail "the JVM never mapped a libNorviaUsb.so"
    [ "$loaded" = "$library_dir/libNorviaUsb.so" ] || fail "the JVM loaded $loaded, not $library_dir/libNorviaUsb.so"
    sha=$(sha256sum "$loaded" | cut -d' ' -f1)
    [ -z "$library_sha" ] || [ "$sha" = "$library_sha" ] ||
        fail "the JVM loaded $loaded of SHA-256 $sha, not the package's $library_sha"
    say "the JVM loaded $loaded, SHA-256 $sha${library_sha:+ (the package's)}"
}

# Runs the host's JVM with -Xcheck:jni and its output in LOG. Fails on a crash, on a stop by
# the watch, on any JNI checker warning (those lines begin with WARNING), and when the library it
# loaded is not the one it was given.
run_java() {
    log=$1
    shift
    rm -f /tmp/jvm-library
    say "starting the JVM"
    "$java" -Xcheck:jni -XX:TieredStopAtLevel=1 -XX:-UsePerfData -Xss1m -XX:ErrorFile=/tmp/jvm-crash-%p.log \
        -Djava.library.path="$library_dir" -Drig.control="$control" -Drig.node="$node" \
        ${other_first:+-Drig.otherGadget=$other_gadget -Drig.otherUdc=$other_udc} \
        "$@" > "$log" 2>&1 &
    jvm=$!
    watch_jvm "$jvm" &
    watcher=$!
    wait "$jvm"
    rc=$?
    kill "$watcher" 2>/dev/null
    # A gadget gone before the watch saw it: the tests' failures come from that.
    [ -e /tmp/jvm-stopped ] || gadget_alive || echo "the UPS gadget ended while the JVM ran ($(gadget_end))" > /tmp/jvm-stopped
    cat "$log"
    say "the JVM exited with status $rc"
    [ -e /tmp/jvm-stopped ] && fail "$(cat /tmp/jvm-stopped)"
    for crash in /tmp/jvm-crash-*.log; do
        [ -e "$crash" ] || continue
        echo "rig: the JVM's crash report, its thread part ($crash):"
        sed -n '1,/^---------------  P R O C E S S/p' "$crash"
        fail "the JVM crashed"
    done
    if grep -q WARNING "$log"; then
        grep WARNING "$log" | head -20
        fail "JNI checker warnings in the JVM's output"
    fi
    [ "$rc" -ne 0 ] || check_library
    return "$rc"
}

# Runs the JUnit classes that the arguments select against libNorviaUsb.so.
run_junit() {
    run_java /tmp/junit.log -Drig.parallelMessages="$parallel_messages" -Drig.soakExchanges="$soak_exchanges" \
        -jar "$junit" --class-path "$rig/rig-tests.jar:/build/norvia-host.jar" "$@" \
        --include-engine=junit-jupiter \
        --details=tree --disable-banner --disable-ansi-colors --fail-if-no-tests \
        || fail "JUnit tests against libNorviaUsb.so (see above)"
}

say "job $job on $(nproc) CPU(s), kernel $(uname -r)${other_first:+, another vendor's HID device first}"
if [ -n "$other_first" ]; then
    plug_other_device
    await_node_of_vendor "$other_vendor" /dev/usb/hiddev0
    say "the other vendor's device is /dev/usb/hiddev0"
fi
: > "$gadget_log"
run_gadget &
# The gadget's lines on the console as they come (each carries the uptime it was written at).
tail -f "$gadget_log" &

await_node_of_vendor "$ups_vendor" "$node"
say "$node is there"

"$rig/hid-exchange" check 50 "$node" || fail "the C client's exchanges with the gadget"

case "$job" in
    smoke)
        ;;
    test)
        run_junit --select-class com.norvia.rig.KernelHiddevTest --select-class com.norvia.rig.HandleWidthTest \
            --select-class com.norvia.rig.SpeakingUpsSoakTest ${other_first:+--select-class com.norvia.rig.MovingNodeTest}
        ;;
    soak)
        run_junit --select-class com.norvia.rig.SpeakingUpsSoakTest
        ;;
    bench)
        "$rig/hid-exchange" bench "$bench_count" "$node" > /tmp/c-bench.log || { cat /tmp/c-bench.log; fail "C client benchmark"; }
        cat /tmp/c-bench.log
        run_java /tmp/java-bench.log -cp "$rig/rig-tests.jar:/build/norvia-host.jar" \
            com.norvia.rig.ExchangeBench "$bench_count" || fail "Java benchmark"
        grep -h '^BENCH' /tmp/c-bench.log /tmp/java-bench.log | awk '
            { for (i = 3; i <= NF; ++i) { split($i, kv, "="); v[$2, kv[1]] = kv[2] } }
            END {
                printf "BENCH ratio library/c-ioctls: median %.2f, p99 %.2f\n",
                    v["library", "median_ms"] / v["c-ioctls", "median_ms"],
                    v["library", "p99_ms"] / v["c-ioctls", "p99_ms"]
            }'
        ;;
    gadget-end)
        kill -KILL "$(cat /tmp/ups-gadget.pid)"
        waited=0
        while gadget_alive; do
            [ "$waited" -ge 50 ] && fail "no word of the gadget's end 5 s after it was killed"
            sleep 0.1
            waited=$((waited + 1))
        done
        [ "$(gadget_end)" = "gadget ended: signal KILL" ] || fail "the gadget's end reads '$(gadget_end)', not 'gadget ended: signal KILL'"
        grep -q 'bound to' "$gadget_ended" || fail "the gadget's end does not show its last lines"
        ;;
    *)
        fail "unknown job $job"
        ;;
esac
say "job $job passed"
exit 0

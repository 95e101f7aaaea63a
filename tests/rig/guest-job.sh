#!/bin/sh
# The rig's job inside the virtual machine, run by its /init:
#   guest-job.sh smoke|test|bench RIG_DIR
# RIG_DIR is the rig's build folder as the guest sees it (the build folder is /build).
# Starts the UPS gadget, waits for the kernel's hiddev node, then:
#   smoke  the C client's checked exchanges
#   test   the same, then the JUnit class of real-device tests against libNorviaUsb.so
#   bench  the exchange timed through the library from Java and through the C client
# Prints "RIG FAIL: ..." for what failed and exits non-zero.
job=$1
rig=$2
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
junit=/usr/share/java/junit-platform-console-standalone.jar
node=/dev/usb/hiddev0
control=/run/ups-control
reply=/run/ups-reply

fail() {
    echo "RIG FAIL: $*"
    exit 1
}

say() {
    echo "rig: [$(cut -d' ' -f1 /proc/uptime) s] $*"
}

say "job $job on $(nproc) CPU(s), kernel $(uname -r)"
"$rig/ups-gadget" 0x0001 NRV-RIG-0042 "$control" "$reply" &

waited=0
while [ ! -e "$node" ]; do
    [ "$waited" -ge 100 ] && fail "no $node 10 s after the gadget started"
    sleep 0.1
    waited=$((waited + 1))
done
say "$node is there"

"$rig/hid-exchange" check 50 || fail "the C client's exchanges with the gadget"

# -Xcheck:jni: any checker warning fails the run (its lines begin with WARNING).
run_java() {
    log=$1
    shift
    say "starting the JVM"
    ( "$java" -Xcheck:jni -XX:TieredStopAtLevel=1 -XX:-UsePerfData -Xss1m \
        -Djava.library.path=/build -Drig.control="$control" -Drig.reply="$reply" -Drig.node="$node" \
        "$@" 2>&1; echo $? > "$log.rc" ) | tee "$log"
    rc=$(cat "$log.rc")
    say "the JVM exited with status $rc"
    if grep -q WARNING "$log"; then
        grep WARNING "$log" | head -20
        fail "JNI checker warnings in the JVM's output"
    fi
    return "$rc"
}

case "$job" in
    smoke)
        ;;
    test)
        run_java /tmp/junit.log -jar "$junit" \
            --class-path "$rig/rig-tests.jar:/build/norvia-host.jar" \
            --select-class com.norvia.rig.KernelHiddevTest --include-engine=junit-jupiter \
            --details=tree --disable-banner --disable-ansi-colors --fail-if-no-tests \
            || fail "JUnit tests against libNorviaUsb.so (see above)"
        ;;
    bench)
        count=${RIG_BENCH_COUNT:-400}
        "$rig/hid-exchange" bench "$count" | tee /tmp/c-bench.log || fail "C client benchmark"
        run_java /tmp/java-bench.log -cp "$rig/rig-tests.jar:/build/norvia-host.jar" \
            com.norvia.rig.ExchangeBench "$count" || fail "Java benchmark"
        grep -h '^BENCH' /tmp/c-bench.log /tmp/java-bench.log | awk '
            { for (i = 3; i <= NF; ++i) { split($i, kv, "="); v[$2, kv[1]] = kv[2] } }
            END {
                printf "BENCH ratio library/c-ioctls: median %.2f, p99 %.2f\n",
                    v["library", "median_ms"] / v["c-ioctls", "median_ms"],
                    v["library", "p99_ms"] / v["c-ioctls", "p99_ms"]
            }'
        ;;
    *)
        fail "unknown job $job"
        ;;
esac
say "job $job passed"
exit 0

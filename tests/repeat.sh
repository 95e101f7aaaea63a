#!/usr/bin/env bash
# Runs the whole suite (./run.sh test) N times, each time in a fresh clone of this repository, and prints
# how many runs passed and failed and the names of the tests that failed. Not run by CI.
#
#   tests/repeat.sh [-n N] [--two-cpus] [--beside-build] [--ref REF] [--keep]
#     -n N        number of runs (default 3)
#     --two-cpus  run each build and suite on CPUs 0 and 1 only (taskset -c 0,1)
#     --beside-build  while each run goes, build the project again and again in a clone of its own (a
#                 machine busy with other work; on the same CPUs with --two-cpus)
#     --ref REF   the commit to clone and test (default HEAD of this checkout; commit first)
#     --keep      keep the clones and logs (default: keep only the output and CTest log of failed runs)
set -uo pipefail
unset BUILD_DIR

runs=3
two_cpus=false
beside_build=false
ref=HEAD
keep=false
while [ $# -gt 0 ]; do
    case "$1" in
        -n) runs=$2; shift 2 ;;
        --two-cpus) two_cpus=true; shift ;;
        --beside-build) beside_build=true; shift ;;
        --ref) ref=$2; shift 2 ;;
        --keep) keep=true; shift ;;
        *) echo "usage: $0 [-n N] [--two-cpus] [--beside-build] [--ref REF] [--keep]" >&2; exit 2 ;;
    esac
done

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel) || exit 2
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}") || exit 2
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
    echo "note: uncommitted changes in $repo are not part of the runs" >&2
fi
work=$(mktemp -d /tmp/repeat-suite.XXXXXX)
prefix=()
$two_cpus && prefix=(taskset -c 0,1)

echo "Testing $commit, $runs run(s)$($two_cpus && echo ' on CPUs 0,1')$($beside_build && echo ', a build beside each'); logs in $work"

# The second build: a clone of its own, configured once, then cleaned and built until the run ends.
beside_pid=
start_beside_build() {
    $beside_build || return 0
    local clone=$work/beside
    if [ ! -d "$clone" ]; then
        git clone -q --no-hardlinks "$repo" "$clone" && git -C "$clone" checkout -q "$commit" || return 1
    fi
    # A process group of its own (setsid), so that stopping it ends the loop and whatever it builds.
    setsid "${prefix[@]}" bash -c '
        cd "$1" && cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null 2>&1
        while true; do
            cmake --build build --target clean >/dev/null 2>&1
            cmake --build build -j"$(nproc)" >/dev/null 2>&1
        done' beside "$clone" &
    beside_pid=$!
}
stop_beside_build() {
    [ -n "$beside_pid" ] || return 0
    kill -TERM -- -"$beside_pid" 2>/dev/null
    wait "$beside_pid" 2>/dev/null
    beside_pid=
}
trap stop_beside_build EXIT
passes=0
failures=0
declare -A failed_tests=()
for i in $(seq 1 "$runs"); do
    clone=$work/run$i
    git clone -q --no-hardlinks "$repo" "$clone" && git -C "$clone" checkout -q "$commit" || exit 2
    start_beside_build
    start=$(date +%s)
    (cd "$clone" && "${prefix[@]}" ./run.sh test) >"$work/run$i.log" 2>&1
    status=$?
    stop_beside_build
    seconds=$(( $(date +%s) - start ))
    if [ $status -eq 0 ]; then
        passes=$((passes + 1))
        echo "run $i: passed in ${seconds}s"
        $keep || rm -rf "$clone" "$work/run$i.log"
    else
        failures=$((failures + 1))
        names=$(sed -n 's/^[0-9]*:\(.*\)$/\1/p' "$clone/build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)
        [ -n "$names" ] || names="(no test failed: the build or set-up did, see $work/run$i.log)"
        echo "run $i: FAILED (exit $status) in ${seconds}s:" $names
        for name in $names; do failed_tests[$name]=$(( ${failed_tests[$name]:-0} + 1 )); done
        cp "$clone/build/Testing/Temporary/LastTest.log" "$work/run$i.LastTest.log" 2>/dev/null
        $keep || rm -rf "$clone/build"
    fi
done

echo "passes: $passes  failures: $failures  (of $runs)"
for name in "${!failed_tests[@]}"; do
    echo "  failed ${failed_tests[$name]}x: $name"
done
[ $failures -eq 0 ]

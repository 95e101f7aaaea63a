#!/usr/bin/env bash
# The README's promise, checked: `./run.sh demo` and `./run.sh test` do all the set-up on a fresh
# Debian 12 machine, as root and as a user with sudo. Not run by CI: it takes about an hour.
#
#   sudo tests/fresh-machine.sh [--keep] [--ref REF] [--as root|user]
#     --keep      keep each run's root file system (in /var/tmp/norvia-fresh-machine/<run>/root)
#     --ref REF   the committed tree to check (default HEAD), taken with git archive
#     --as WHO    only the runs as root, or only those as the user with sudo (default both)
#
# A pristine Debian 12 root is made once with `mmdebstrap --variant=important` (plus sudo) from this
# machine's own apt sources, keyrings and apt configuration, and cached as a tarball in
# /var/cache/norvia-fresh-machine. Each command runs in a root unpacked anew, with the machine's
# resolv.conf and the committed tree copied in, entered by pivot_root under a time limit: as root from
# /root/norvia, and as the user "tester" (passwordless sudo) from /home/tester/norvia. JOBS (default
# 6) is handed to run.sh.
#
# Everything runs in a mount namespace of its own with private propagation, so every mount (/proc,
# /sys, /dev, /dev/pts bound into the root, a fresh /dev/shm; not /run/udev) vanishes on any exit.
# What the tests leave registered in the kernel is machine-wide all the same: the arm guests' roots
# register qemu-user-static's binfmt_misc handlers; the check says which are new.
#
# Each run's output is in /var/tmp/norvia-fresh-machine/<run>.log. The last line gives each command's
# result and time and the tests that failed; the exit status is 0 only when every command passed.
set -euo pipefail
# Read whole before it runs: a checkout that changes this file while it runs cannot change its course.
{
DEMO_LIMIT_S=1800
TEST_LIMIT_S=5400     # CI's time for one run
SUITE=bookworm
WORK=/var/tmp/norvia-fresh-machine
CACHE=/var/cache/norvia-fresh-machine
USER_NAME=tester
JOBS=${JOBS:-6}

fail() { echo "fresh machine: $*" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || fail "needs root (sudo $0)"
if [ "${1:-}" != --in-namespace ]; then
    exec unshare --mount --propagation private "$0" --in-namespace "$@"
fi
shift

keep= ref=HEAD who_list=(root user)
while [ $# -gt 0 ]; do
    case "$1" in
        --keep) keep=yes ;;
        --ref) ref=$2; shift ;;
        --as) who_list=("$2"); shift ;;
        *) fail "unknown argument $1 (usage: $0 [--keep] [--ref REF] [--as root|user])" ;;
    esac
    shift
done
for who in "${who_list[@]}"; do
    case "$who" in root|user) ;; *) fail "--as takes root or user, not $who" ;; esac
done

here=$(dirname "$(realpath "$0")")
repo=$(git -C "$here" rev-parse --show-toplevel)
git=(git -c safe.directory='*' -C "$repo")
commit=$("${git[@]}" rev-parse --verify "$ref^{commit}") || fail "no commit $ref"
mkdir -p "$WORK" "$CACHE"

# --- The pristine root, once per apt set-up of this machine ------------------------------------------
apt_conf=()
for file in /etc/apt/apt.conf.d/*; do
    [ -f "$file" ] && apt_conf+=(--aptopt="$file")
done
sources=$("$repo/tests/rig/host-apt-sources.sh")
key=$( (echo "$SUITE important sudo"; echo "$sources"; cat /etc/apt/apt.conf.d/* 2>/dev/null) | sha256sum | cut -c1-16)
tarball=$CACHE/debian12-important-$key.tar
(
    flock 9
    [ -s "$tarball" ] && exit 0
    "$repo/tools/install-missing-packages.sh" --label "fresh machine: installing" mmdebstrap
    echo "fresh machine: mmdebstrap --variant=important $SUITE, once for this machine's apt set-up"
    rm -f "$tarball.new"
    echo "$sources" | mmdebstrap --quiet --mode=root --variant=important --include=sudo "${apt_conf[@]}" \
        --format=tar "$SUITE" "$tarball.new" - || fail "mmdebstrap"
    mv "$tarball.new" "$tarball"
    find "$CACHE" -maxdepth 1 -name 'debian12-important-*.tar' ! -name "${tarball##*/}" -delete
) 9>"$CACHE/lock"

binfmt=/proc/sys/fs/binfmt_misc
binfmt_handlers() { ls "$binfmt" 2>/dev/null | grep -vx 'register\|status' || true; }
binfmt_before=$(binfmt_handlers)

# --- One command in a root of its own -------------------------------------------------------------
root=

# Ends what is still running inside the root (by process id), then its mounts, then the root.
release_root() {
    [ -n "$root" ] && [ -d "$root" ] || return 0
    local link pid left
    for _ in 1 2 3; do
        left=
        for link in /proc/[0-9]*/root; do
            [ "$(readlink "$link" 2>/dev/null)" = "$root" ] || continue
            pid=${link#/proc/}; pid=${pid%/root}
            kill -KILL "$pid" 2>/dev/null && left=yes
        done
        [ -n "$left" ] || break
        sleep 1
    done
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r |
        while read -r mount; do umount -l "$mount"; done
    if [ -z "$keep" ]; then rm -rf --one-file-system "$(dirname "$root")"; fi
    root=
}
trap release_root EXIT

prepare_root() {
    local run=$1 home=$2
    root=$WORK/$run/root
    rm -rf --one-file-system "$WORK/$run"
    mkdir -p "$root"
    tar -C "$root" --numeric-owner -xpf "$tarball"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    grep -qw "$(hostname)" "$root/etc/hosts" 2>/dev/null || printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$(hostname)" >>"$root/etc/hosts"
    if [ "$home" != /root ]; then
        chroot "$root" useradd --create-home --shell /bin/bash "$USER_NAME"
        echo "$USER_NAME ALL=(ALL:ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$USER_NAME"
        chmod 0440 "$root/etc/sudoers.d/$USER_NAME"
    fi
    "${git[@]}" archive --format=tar --prefix=norvia/ "$commit" | tar -C "$root$home" -x
    [ "$home" = /root ] || chroot "$root" chown -R "$USER_NAME:$USER_NAME" "$home/norvia"
    # The root is a mount point of its own, as a machine's is: unshare(1) inside it (the maintainer
    # scripts' test) makes "/" private, which fails on a plain folder.
    mount --bind "$root" "$root"
    local dir
    for dir in /proc /sys /dev /dev/pts; do
        mount --bind "$dir" "$root$dir"
    done
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
}

# The test names of the last list headed $1 in the log $2, on one line.
last_list() {
    awk -v head="$1" '
        index($0, head) == 1 { names = ""; inside = 1; next }
        inside && match($0, /^[[:space:]]*[0-9]+ - [^ ]+/) {
            entry = substr($0, RSTART, RLENGTH); sub(/^[[:space:]]*[0-9]+ - /, "", entry)
            names = names (names == "" ? "" : " ") entry; next
        }
        { inside = 0 }
        END { print names }' "$2"
}

results=() failed_any=
run_command() {
    local who=$1 command=$2 limit=$3
    local run=$who-$command
    local user=root home=/root user_spec=()
    if [ "$who" = user ]; then user=$USER_NAME home=/home/$USER_NAME user_spec=(--userspec="$USER_NAME:$USER_NAME"); fi
    local log=$WORK/$run.log
    echo "fresh machine: $run: ./run.sh $command as $who in a new root (limit $limit s, JOBS=$JOBS); output in $log"
    prepare_root "$run" "$home"
    local started=$SECONDS status=0
    # The command's root is the root of a mount namespace of its own (pivot_root), not a chroot's: the
    # kernel lets no process in a chroot make a user namespace, which the packages' builds and tests in a
    # pristine root (sbuild, autopkgtest) need.
    local enter_root=(unshare --mount --propagation private -- sh -c 'cd "$1" && mkdir -p .host-root &&
        pivot_root . .host-root && /.host-root/usr/bin/umount -l /.host-root && rmdir /.host-root &&
        shift && exec chroot "$@"' enter-root "$root")
    timeout --kill-after=60 "$limit" "${enter_root[@]}" "${user_spec[@]}" / /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$user" \
        LOGNAME="$user" LANG=C.UTF-8 TERM=dumb JOBS="$JOBS" \
        bash -c "cd $home/norvia && ./run.sh $command" </dev/null >"$log" 2>&1 || status=$?
    local took=$((SECONDS - started))
    release_root
    local time result failed skipped installed
    time=$(printf '%dm%02ds' $((took / 60)) $((took % 60)))
    if [ "$status" -eq 0 ]; then result=PASS; elif [ "$status" -eq 124 ]; then result="TIMEOUT after ${limit}s"; else result="FAIL ($status)"; fi
    # The suite's own summary is the last one in the log (a sanitizer suite's output, shown for its
    # failure, holds a summary of its own sub-build); each list ends at the first line that is no entry.
    failed=$(last_list "The following tests FAILED:" "$log")
    skipped=$(last_list "The following tests did not run:" "$log")
    # run.sh installs every package first: a test that installs one itself shows a gap in run.sh's list.
    installed=$(grep -E '^(kernel rig|guest root|pristine build|pristine root|build user|autopkgtest): installing' "$log" | sort -u | paste -sd';' || true)
    [ -z "$installed" ] || result="$result, but a test installed packages itself: $installed"
    [ "$result" = PASS ] || failed_any=yes
    echo "fresh machine: $run: $result in $time${failed:+; failed tests: $failed}${skipped:+; skipped: $skipped}"
    tail -3 "$log" | sed 's/^/    /'
    results+=("$who $command $result $time${failed:+ (failed: $failed)}${skipped:+ (skipped: $skipped)}")
}

for who in "${who_list[@]}"; do
    run_command "$who" demo "$DEMO_LIMIT_S"
    run_command "$who" test "$TEST_LIMIT_S"
done

new_handlers=$(comm -13 <(echo "$binfmt_before" | sort) <(binfmt_handlers | sort) | paste -sd' ')
echo "fresh machine: left registered in the kernel: binfmt_misc handlers $(binfmt_handlers | paste -sd' ')" \
     "(new: ${new_handlers:-none}; remove one with: echo -1 > $binfmt/NAME)"
echo "fresh machine ${commit:0:12}: $(IFS=';'; echo "${results[*]}" | sed 's/;/; /g')"
[ -z "$failed_any" ]
exit
}

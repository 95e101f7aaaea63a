#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet, with apt-get: directly as
# root, else through sudo. Prints what it installs; exits non-zero when apt-get fails.
#   install-missing-packages.sh [--unattended] [--label TEXT] PACKAGE...
#     --unattended  never ask for a password (sudo -n) and read nothing from standard input: for
#                   scripts that run as tests
#     --label TEXT  what the message begins with (default "Installing")
#
# Another apt client may hold one of apt's locks (dpkg's lock and frontend lock, the package lists'
# lock of `apt-get update`, the archives' lock): apt-get is then tried again every few seconds until
# NORVIA_APT_LOCK_WAIT_S (default 600) have passed, and when it gives up it names the lock's holder.
# The package lists are fetched (`apt-get update`) only when there are none, or when the install
# fails for a package the lists do not know or a file the mirror no longer has.
set -euo pipefail

sudo=(sudo)
label=Installing
while [ $# -gt 0 ]; do
    case "$1" in
        --unattended) sudo=(sudo -n); shift ;;
        --label) label=$2; shift 2 ;;
        *) break ;;
    esac
done
[ "$(id -u)" -eq 0 ] && sudo=()
lock_wait_s=${NORVIA_APT_LOCK_WAIT_S:-600}
deadline=$((SECONDS + lock_wait_s))
LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
# apt-get's closing errors for a lock held elsewhere (not its "Waiting for cache lock" lines).
LOCK_ERROR='^E: (Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock)'
STALE_LISTS_ERROR='Unable to locate package|has no installation candidate|Failed to fetch .*(404|Not Found)'

missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || echo "$package"
    done
}

# "PID (command line)" of each process holding a POSIX or flock lock on FILE, read from /proc/locks.
lock_holders() {
    local file=$1 device inode id
    read -r device inode < <(stat -L -c '%d %i' "$file" 2>/dev/null) || return 0
    # /proc/locks names the file as MAJOR:MINOR:INODE, the numbers in hex.
    id=$(printf '%02x:%02x:%d' $(((device >> 8) & 0xfff)) $(((device & 0xff) | ((device >> 12) & 0xfff00))) "$inode")
    awk -v id="$id" '{ for (i = 1; i < NF; i++) if ($i == id) print $(i - 1) }' /proc/locks | sort -u |
        while read -r pid; do
            echo "$pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ $//' || echo gone))"
        done
}

# Who holds the locks that apt-get's output (in $1) complains about; every lock when it names none.
describe_lock_holders() {
    local log=$1 file holders described=
    local named
    named=$(grep -oE "Could not get lock [^ ]+|Unable to lock directory [^ ]+|frontend lock \([^)]*\)" "$log" |
        sed -E 's/^Could not get lock //; s/^Unable to lock directory (.*)/\1lock/; s/^frontend lock \((.*)\)/\1/; s/\.$//' |
        sort -u || true)
    for file in ${named:-${LOCKS[*]}}; do
        holders=$(lock_holders "$file" | paste -sd, | sed 's/,/, /g')
        [ -n "$holders" ] && { echo "$file is held by process $holders"; described=yes; }
    done
    # The process may have let go in the meantime: apt-get's own words then.
    [ -n "$described" ] || grep -E "Could not get lock|Unable to lock|Unable to acquire" "$log" | sort -u || true
}

# Runs apt-get (through sudo when needed) and again while an apt lock is held elsewhere, until the
# deadline. Its output goes to the terminal and to $apt_log.
apt_get() {
    local status waited= remaining
    while :; do
        # apt-get waits for dpkg's locks itself, until the deadline; for the others it does not.
        remaining=$((deadline > SECONDS ? deadline - SECONDS : 0))
        set +e
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout="$remaining" "$@" </dev/null 2>&1 |
            tee "$apt_log"
        status=${PIPESTATUS[0]}
        set -e
        [ "$status" -eq 0 ] && return 0
        grep -qE "$LOCK_ERROR" "$apt_log" || return "$status"
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "$label: gave up after ${lock_wait_s} s waiting for apt's lock (apt-get $1): $(describe_lock_holders "$apt_log" | paste -sd';')" >&2
            return "$status"
        fi
        [ -n "$waited" ] || echo "$label: another apt client holds a lock ($(describe_lock_holders "$apt_log" | paste -sd';')): trying again for up to $((deadline - SECONDS)) s"
        waited=yes
        sleep 3
    done
}

lists_present() {
    compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null
}

mapfile -t missing < <(missing_packages "$@")
[ ${#missing[@]} -eq 0 ] && exit 0
echo "$label: ${missing[*]}"
apt_log=$(mktemp)
trap 'rm -f "$apt_log"' EXIT

updated=
if ! lists_present; then
    apt_get update
    updated=yes
fi
install() { apt_get install -y --no-install-recommends "${missing[@]}"; }
install && exit 0
status=$?
[ -z "$updated" ] && grep -qE "$STALE_LISTS_ERROR" "$apt_log" || exit "$status"
echo "$label: the package lists are stale: apt-get update, then installing again"
apt_get update
install

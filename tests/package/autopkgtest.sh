#!/usr/bin/env bash
# Runs the packages' autopkgtests (debian/tests/control) on the packages a build made, in a pristine
# Debian 12 root (pristine-root.sh apt: essential packages and apt) through autopkgtest-virt-unshare,
# as a normal user (as root: the build user of build-user.sh). Each test gets the root anew, with the
# packages and the test's own Depends installed from the build and from this machine's mirror.
#
# usage: autopkgtest.sh CHANGES OUT_DIR
#   CHANGES the build's .changes (with the source package: the tests run from its tree)
#   OUT_DIR receives autopkgtest's output folder (summary, log, each test's output)
set -euo pipefail
changes=$(realpath "$1") out=$2
here=$(dirname "$(realpath "$0")")

fail() { echo "autopkgtest: $*" >&2; exit 1; }

# As root, the tests run as the build user (pristine-setup.sh, build-user.sh).
. "$here/pristine-setup.sh"
pristine_setup autopkgtest "$out" norvia-autopkgtest
# The tests run in the folder of their own ($work), which the build user can reach wherever the build
# folder is; what they leave there is copied to OUT_DIR at the end.
trap 'cp -a "$work/." "$out/" 2>/dev/null || true; rm -rf "$work"' EXIT
tarball=$("$here/pristine-root.sh" apt)
mkdir -p "$work/input"
# The .changes and its files, the user's own (autopkgtest links them, which only their owner may).
pristine_copy "$changes" "$work/input"
changes=$work/input/$(basename "$changes")
[ -z "$build_user" ] || chown -R "$build_user" "$work"
started=$SECONDS
status=0
# Its output goes to a file that the user opens itself: autopkgtest opens /dev/stderr again, which the
# build user may not do for a file or pipe of root's.
(cd "$work" && "${as_build_user[@]}" sh -c 'log=$1; shift; exec "$@" >"$log" 2>&1' sh "$work/autopkgtest.log" \
    autopkgtest --output-dir "$work/result" --setup-commands="apt-get update" "$changes" -- unshare --release bookworm --tarball "$tarball") ||
    status=$?
echo "autopkgtest: exit status $status after $((SECONDS - started)) s"
[ -f "$work/result/summary" ] || { tail -40 "$work/autopkgtest.log"; fail "no summary"; }
cat "$work/result/summary"
# Exit status 0: every test passed; 2: some were skipped (a restriction the testbed lacks), which
# here is a failure too, as every test must run.
if [ $status -ne 0 ]; then
    grep -E ' (FAIL|SKIP|FLAKY)' "$work/result/summary" | while read -r test _; do
        echo "--- $test"
        tail -30 "$work/result/$test-stdout" 2>/dev/null || true
        tail -30 "$work/result/$test-stderr" 2>/dev/null || true
    done
    tail -20 "$work/autopkgtest.log"
    fail "autopkgtest exited with $status"
fi
echo "autopkgtest: every test passed"

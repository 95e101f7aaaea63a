#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet, with apt-get: directly as
# root, else through sudo. Prints what it installs; exits non-zero when apt-get fails.
#   install-missing-packages.sh [--unattended] [--label TEXT] PACKAGE...
#     --unattended  never ask for a password (sudo -n) and read nothing from standard input: for
#                   scripts that run as tests
#     --label TEXT  what the message begins with (default "Installing")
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

missing=()
for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "$label: ${missing[*]}"
"${sudo[@]}" apt-get update -q </dev/null
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q \
    --no-install-recommends "${missing[@]}" </dev/null

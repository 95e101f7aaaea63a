# Sourced by the scripts that build or test the packages in a pristine root as a normal user
# (pristine-build.sh, autopkgtest.sh): what they set up alike before their run.
#
# pristine_setup TOOL OUT_DIR WORK_PREFIX [USER]
#   Installs the Debian package TOOL (sbuild, autopkgtest) when it is missing; as root, makes the build
#   user USER (build-user.sh; default norvia-build), as whom the run goes; as another user, that user
#   runs, with subordinate id ranges (build-user.sh gives it some through sudo when it has none). Then
#   OUT_DIR made anew, and a folder of the run's own, /tmp/WORK_PREFIX.XXXXXX, which the build user
#   reaches wherever OUT_DIR is (under root's home, say); the caller removes it (its EXIT trap). Sets:
#     build_user     the build user's name; empty when not root (the user itself runs)
#     as_build_user  the words that run a command as the build user (runuser ...); none when not root
#     out, work      OUT_DIR's absolute path, the run's folder
# pristine_copy FILE DEST
#   Copies FILE, a .dsc or a .changes, and the files its Files field lists (beside it) into DEST.
pristine_setup() {
    local tool=$1 out_dir=$2 prefix=$3 user=${4:-norvia-build}
    local helpers
    helpers=$(dirname "${BASH_SOURCE[0]}")
    build_user= as_build_user=()
    "$helpers/../../tools/install-missing-packages.sh" --unattended --label "$prefix: installing" "$tool" >&2
    if [ "$(id -u)" -eq 0 ]; then
        build_user=$("$helpers/build-user.sh" "$user")
        as_build_user=(runuser -u "$build_user" --)
    else
        "$helpers/build-user.sh" >/dev/null  # this user's own ranges, when it has none
    fi
    rm -rf "$out_dir"
    mkdir -p "$out_dir"
    out=$(realpath "$out_dir")
    work=$(mktemp -d "/tmp/$prefix.XXXXXX")
}

pristine_copy() {
    local file=$1 dest=$2 listed
    cp "$file" "$dest/"
    # A Files line ends with the file's name (.dsc: md5 size name; .changes: md5 size section priority name).
    for listed in $(awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $NF }' "$file"); do
        cp "$(dirname "$file")/$listed" "$dest/"
    done
}

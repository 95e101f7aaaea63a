#!/usr/bin/env bash
# Makes the source package (3.0 (quilt): norviausb_<version>.orig.tar.xz, .debian.tar.xz, .dsc) of a
# working tree: its files that git tracks or would track (not those .gitignore names; in a tree that is
# no git working tree, such as an unpacked git archive, every file but the build folders), the upstream
# tarball without debian/, packed the same way whoever makes it (sorted, owner 0, the time of the
# changelog's latest entry), so that the same tree gives the same source package.
#
# usage: source-package.sh TREE OUT_DIR
#   prints the path of the .dsc; OUT_DIR also holds the unpacked source (norviausb-<version>/).
set -euo pipefail
tree=$(realpath "$1") out=$2

fail() { echo "source package: $*" >&2; exit 1; }

cd "$tree"
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
date=$(dpkg-parsechangelog -S Timestamp)
mkdir -p "$out"
out=$(realpath "$out")
dir=$out/norviausb-$upstream
rm -rf "$dir" "$out"/norviausb_"$upstream".orig.tar.* "$out"/norviausb_"$version".*
mkdir -p "$dir"
# The tree's files: those git tracks or would track that exist (a file deleted but not yet committed is
# gone from the source too); without git, every file but the build folders and what .gitignore names.
tree_files() {
    if [ -d .git ] || [ -f .git ]; then
        git -c safe.directory='*' ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do [ -e "$file" ] || [ -L "$file" ] && printf '%s\0' "$file"; done
    else
        find . -mindepth 1 \( -path './build*' -o -path './Testing' -o -name '*.class' \) -prune -o \
            ! -type d -printf '%P\0'
    fi
}
tree_files | tar --null -T - -cf - | tar -xf - -C "$dir"
tar_options=(--sort=name --mtime="@$date" --owner=0 --group=0 --numeric-owner --mode=go-w,u+rw
             --format=gnu)
(cd "$out" && tar "${tar_options[@]}" --exclude="norviausb-$upstream/debian" -cf - "norviausb-$upstream" |
    xz -6 --threads=1 >"norviausb_$upstream.orig.tar.xz")
(cd "$out" && dpkg-source --build "norviausb-$upstream" >"$out/dpkg-source.log" 2>&1) ||
    { cat "$out/dpkg-source.log" >&2; fail "dpkg-source --build failed"; }
dsc=$out/norviausb_$version.dsc
[ -f "$dsc" ] || fail "dpkg-source made no $dsc"
echo "$dsc"

#!/usr/bin/env bash
# The Maven example (examples/maven-junit) against the build's jars and library, its test JVM forked by
# surefire through the source tree's java-under-emulator (packaging/, as bin/java) under the build's norvia-emulate
# (first in PATH), while mvn itself runs without it: a local repository that links to Debian's (for JUnit, surefire and Maven's plugins) with
# com.norvia:norvia-usb and com.norvia:norvia-usb-testing as the packages would install them, but their jars
# the build's; the library found through LD_LIBRARY_PATH, which the JVM's library path includes.
#
# usage: maven_example_build.sh NORVIA_EMULATE MAVEN_STAGE HOST_JAR TESTING_JAR LIBRARY_DIR PROJECT SCRATCH_DIR VERSION
#                               AGENT_JAR
#   MAVEN_STAGE holds the POMs as the packages ship them (ARTIFACT/VERSION/ARTIFACT-VERSION.pom).
#   AGENT_JAR is the launcher's system-out-agent.jar.
set -euo pipefail
emulate=$1 stage=$2 host_jar=$3 testing_jar=$4 library_dir=$5 project=$6 scratch=$7 version=$8 agent_jar=$9
here=$(dirname "$0")

command -v mvn >/dev/null || { echo "FAIL: mvn is missing: install the Debian package maven" >&2; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
repository=$scratch/maven-repo
cp -rs /usr/share/maven-repo "$repository"
rm -rf "$repository/com/norvia"  # the installed packages' artifacts, if any: the build's take their place
for artifact in norvia-usb norvia-usb-testing; do
    jar=$host_jar
    [ $artifact = norvia-usb ] || jar=$testing_jar
    for pom_version in "$version" debian; do
        folder=$repository/com/norvia/$artifact/$pom_version
        mkdir -p "$folder"
        cp "$stage/$artifact/$pom_version/$artifact-$pom_version.pom" "$folder/"
        ln -s "$jar" "$folder/$artifact-$pom_version.jar"
    done
done
# The launcher as the package installs it, under the name "java" that surefire's <jvm> requires, with its
# agent one folder up.
mkdir -p "$scratch/launcher/bin"
ln -s "$(realpath "$here/../../packaging/java-under-emulator")" "$scratch/launcher/bin/java"
ln -s "$(realpath "$agent_jar")" "$scratch/launcher/system-out-agent.jar"
LD_LIBRARY_PATH=$library_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} PATH=$(dirname "$emulate"):$PATH \
    "$here/run_maven_example.sh" "$repository" "$project" "$scratch" "$scratch/launcher/bin/java"

#!/usr/bin/env bash
# Set-up, build and run on Debian 12, as root or with sudo.
#   ./run.sh demo    install and build only what the demo needs, and run one whole exchange through
#                    the probe on the emulated UPS
#   ./run.sh test    build everything and run the whole test suite (CTest)
#   ./run.sh bench   build the benchmarks and print the exchange benchmark and the late-answer table
# JOBS=N is the number of CPUs the build and CTest use (default: nproc). BUILD_DIR (default build)
# is the build folder.
set -euo pipefail
cd "$(dirname "$0")"

# The library and its jars, and the emulated UPS (umockdev) that the demo runs on: all the demo needs
# (JUnit 5's API too: configuring defines the testing jar, whose JUnit extension compiles against it).
DEMO_PACKAGES=(cmake g++ make pkg-config libpoco-dev openjdk-17-jdk-headless umockdev libumockdev-dev junit5)
# The Debian packages' tools and dependencies, and what configuring the test tree needs besides
# (GoogleTest, JUnit 5, clang++, lintian, unzip): also for the benchmark, which is part of that tree.
TEST_TREE_PACKAGES=(dpkg-dev file libjs-jquery libjs-jquery-ui
                    googletest libgtest-dev junit5 clang lintian unzip)
# What only the tests use: the hardening suites, the package tests' Maven build, systemd-analyze and
# udevadm (udev), the cross builds, and what the kernel rig (tests/rig/run-rig.sh) and the arm
# guests' roots (tests/rig/guest-root.sh) install when a test runs alone; the packages' build in a
# pristine root (sbuild in its unshare mode over an mmdebstrap root, newuidmap from uidmap), their
# tests as installed (autopkgtest) and the comparison of two builds (diffoscope).
TEST_PACKAGES=(libclang-rt-14-dev valgrind systemd udev
               maven libmaven-compiler-plugin-java libmaven-jar-plugin-java libmaven-resources-plugin-java
               libsurefire-java
               g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
               busybox-static cpio kmod xz-utils qemu-system-x86 qemu-system-arm
               mmdebstrap qemu-user-static arch-test
               sbuild uidmap autopkgtest diffoscope-minimal)
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

install_missing_packages() {
    tools/install-missing-packages.sh "$@"
}

configure() {
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# The demo needs no test tree: a new build folder is configured without it. A folder that
# `./run.sh test` configured keeps its tests (and so needs what that installed).
configure_for_demo() {
    if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
        configure
    else
        configure -DBUILD_TESTING=OFF
    fi
}

case "${1:-}" in
    demo)
        install_missing_packages "${DEMO_PACKAGES[@]}"
        configure_for_demo
        cmake --build "$BUILD_DIR" -j"$JOBS" --target demo
        ;;
    test)
        install_missing_packages "${DEMO_PACKAGES[@]}" "${TEST_TREE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
        configure -DBUILD_TESTING=ON
        cmake --build "$BUILD_DIR" -j"$JOBS"
        cd "$BUILD_DIR"
        # Three slots a CPU and one more: a test that keeps a CPU busy takes three (PROCESSORS,
        # tests/CMakeLists.txt), so no more of them run than there are CPUs, and those that mostly
        # wait run beside them.
        ctest --output-on-failure -j"$((3 * JOBS + 1))"
        ;;
    bench)
        install_missing_packages "${DEMO_PACKAGES[@]}" "${TEST_TREE_PACKAGES[@]}"
        configure -DBUILD_TESTING=ON
        cmake --build "$BUILD_DIR" -j"$JOBS" --target bench bench_plug_notices
        ;;
    *)
        echo "usage: [JOBS=N] $0 demo|test|bench" >&2
        exit 2
        ;;
esac

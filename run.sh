#!/usr/bin/env bash
# Set-up, build and run on Debian 12, as root or with sudo.
#   ./run.sh demo    build everything and run one whole exchange through the probe
#   ./run.sh test    build everything and run the whole test suite (CTest)
#   ./run.sh bench   build everything and print the exchange benchmark
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake g++ make pkg-config libpoco-dev openjdk-17-jdk-headless junit5
          googletest libgtest-dev umockdev libumockdev-dev clang libclang-rt-14-dev valgrind
          dpkg-dev file lintian unzip libjs-jquery libjs-jquery-ui
          maven libmaven-compiler-plugin-java libmaven-jar-plugin-java libmaven-resources-plugin-java
          libsurefire-java g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
BUILD_DIR=${BUILD_DIR:-build}

install_missing_packages() {
    tools/install-missing-packages.sh "${PACKAGES[@]}"
}

build() {
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD_DIR" -j"$(nproc)"
}

case "${1:-}" in
    demo)
        install_missing_packages
        build
        cmake --build "$BUILD_DIR" --target demo
        ;;
    test)
        install_missing_packages
        build
        cd "$BUILD_DIR"
        ctest --output-on-failure -j"$(nproc)"
        ;;
    bench)
        install_missing_packages
        build
        cmake --build "$BUILD_DIR" --target bench
        ;;
    *)
        echo "usage: $0 demo|test|bench" >&2
        exit 2
        ;;
esac

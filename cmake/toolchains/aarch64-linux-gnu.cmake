# Cross build for Debian arm64 (package g++-aarch64-linux-gnu); see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(NORVIA_TRIPLET aarch64-linux-gnu)
set(NORVIA_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

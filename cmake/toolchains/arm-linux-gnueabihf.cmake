# Cross build for Debian armhf (package g++-arm-linux-gnueabihf); see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(NORVIA_TRIPLET arm-linux-gnueabihf)
set(NORVIA_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

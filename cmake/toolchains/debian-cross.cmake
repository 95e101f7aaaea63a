# Shared part of the cross toolchain files: Debian's cross compiler for NORVIA_TRIPLET and a sysroot
# of the target's packages (the rig guest's root file system, tests/rig/guest-root.sh), from which
# the target's libPocoFoundation.so.80 and the libraries it needs come.
#
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DNORVIA_SYSROOT=<root file system of arm64 packages>
#
# A cross build makes the library, its Debian package and the rig guest's programs; the tests run
# from the native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${NORVIA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NORVIA_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NORVIA_TRIPLET})

# The toolchain file is read again for every try_compile: pass the sysroot on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVIA_SYSROOT NORVIA_TRIPLET NORVIA_DEB_ARCH)
if(NOT NORVIA_SYSROOT)
  message(FATAL_ERROR "A cross build needs -DNORVIA_SYSROOT=<root file system of ${NORVIA_DEB_ARCH} packages> "
    "(tests/rig/guest-root.sh ${NORVIA_DEB_ARCH} <dir> makes one)")
endif()

# Programs (java, javac, jar) are the host's; libraries and headers are the cross compiler's own.
set(CMAKE_FIND_ROOT_PATH /usr/${NORVIA_TRIPLET} ${NORVIA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Poco Foundation: the host's headers with the target's library (cmake/toolchains/poco).
set(Poco_DIR ${CMAKE_CURRENT_LIST_DIR}/poco)

# The tests run from the native build (tests/cross); a cross build makes the rig guest's programs.
set(BUILD_TESTING OFF CACHE BOOL "Build the tests (native builds only)")

# The cross-built library runs only in the target's system (the rig guest), which finds Poco in its
# own library directories: no run-time path into the sysroot.
set(CMAKE_SKIP_BUILD_RPATH ON)

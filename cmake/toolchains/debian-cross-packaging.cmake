# The Debian package of a cross build (included by cmake/Packaging.cmake): the target's
# architecture, and dpkg-shlibdeps reading the sysroot. The sysroot's DEBIAN/symbols and
# DEBIAN/shlibs (written by tests/rig/guest-root.sh from its dpkg database) give the dependency
# information of the target's libraries, which no package on the host carries.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NORVIA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${NORVIA_SYSROOT}/usr/lib/${NORVIA_TRIPLET})

# dpkg-shlibdeps picks its objdump and library directories by the target architecture, which
# cpack's environment has to name.
set(NORVIA_CROSS_CPACK_CONFIG ${PROJECT_BINARY_DIR}/CPackCrossConfig.cmake)
file(WRITE ${NORVIA_CROSS_CPACK_CONFIG} "set(ENV{DEB_HOST_ARCH} ${NORVIA_DEB_ARCH})\n")
set(CPACK_PROJECT_CONFIG_FILE ${NORVIA_CROSS_CPACK_CONFIG})

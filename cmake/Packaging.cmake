# Install rules and the Debian package (cpack -G DEB) built from them.
#
#   cmake --install build                  installs under /usr unless a prefix is given
#   (cd build && cpack -G DEB)             builds libnorviausb-jni_<version>-1_<arch>.deb
#
# Everything the package ships is installed in the component NorviaUsb, and CPack packs only that
# component, so install rules that other parts of the tree may add stay out of the package.

# The package's home is /usr; a prefix given on the command line or in the cache still wins.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(NORVIA_PACKAGE_NAME libnorviausb-jni)

# Debian's JVMs search /usr/lib/<multiarch>/jni by default (java.library.path), so the library goes
# there, named as System.loadLibrary("NorviaUsb") expects it.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(NORVIA_INSTALL_JNIDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/jni)
else()
  set(NORVIA_INSTALL_JNIDIR ${CMAKE_INSTALL_LIBDIR}/jni)
endif()
set(NORVIA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NORVIA_PACKAGE_NAME})
# udev reads the rules that packages ship from /usr/lib/udev/rules.d.
set(NORVIA_INSTALL_UDEVRULESDIR lib/udev/rules.d)

install(TARGETS NorviaUsb
  LIBRARY DESTINATION ${NORVIA_INSTALL_JNIDIR} COMPONENT NorviaUsb)
# Only the two public headers; the others in include/ are the library's own.
install(FILES include/UsbUps.h include/WindowsTypes.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NorviaUsb COMPONENT NorviaUsb)
install(FILES README.md LICENSE
  DESTINATION ${NORVIA_INSTALL_DOCDIR} COMPONENT NorviaUsb)
install(FILES packaging/60-norvia-ups.rules
  DESTINATION ${NORVIA_INSTALL_UDEVRULESDIR} COMPONENT NorviaUsb)

# --- Debian package ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NORVIA_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Norvia)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Norvia <support@norvia.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JNI library for Norvia USB UPS devices")
set(CPACK_PACKAGE_DESCRIPTION
  "libNorviaUsb.so lets a Java application reach a Norvia USB UPS through\n\
the Linux kernel's hiddev interface: discovery, opening the device, sending\n\
messages and reading the UPS's answer rows. A udev rule gives the UPS's\n\
hiddev node to the group ups.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Pack only the package's component, all of it into one .deb.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};NorviaUsb;/")
# cpack packs what is built and does not rebuild the whole tree first (its "preinstall" step
# would otherwise build every target, the tests' too); `cmake --build build` comes before cpack,
# and the `package` target still builds everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Norvia <support@norvia.example>")
# Depends on the Poco Foundation library, libc and libstdc++ as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/toolchains/debian-cross-packaging.cmake)
endif()

include(CPack)

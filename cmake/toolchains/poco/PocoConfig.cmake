# Poco Foundation for a cross build (found through Poco_DIR, set by debian-cross.cmake).
# libpoco-dev of the target cannot be installed beside the host's, but Poco's headers are the same
# for every architecture: the host's headers, the target's libPocoFoundation.so.80 from the sysroot.
if(NOT Foundation IN_LIST Poco_FIND_COMPONENTS)
  set(Poco_FOUND FALSE)
  set(Poco_NOT_FOUND_MESSAGE "only the Foundation component exists in a cross build")
  return()
endif()

set(_norvia_poco_libdir ${NORVIA_SYSROOT}/usr/lib/${NORVIA_TRIPLET})
find_file(NORVIA_POCO_FOUNDATION_LIBRARY libPocoFoundation.so.80 PATHS ${_norvia_poco_libdir}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(NORVIA_POCO_INCLUDE_DIR Poco/Foundation.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT NORVIA_POCO_FOUNDATION_LIBRARY OR NOT NORVIA_POCO_INCLUDE_DIR)
  set(Poco_FOUND FALSE)
  set(Poco_NOT_FOUND_MESSAGE
    "needs /usr/include/Poco (libpoco-dev) and ${_norvia_poco_libdir}/libPocoFoundation.so.80 (libpocofoundation80 of the target)")
  return()
endif()

# Only Poco's own headers: the host's /usr/include must not shadow the cross compiler's C library.
set(_norvia_poco_headers ${CMAKE_BINARY_DIR}/poco-headers)
file(MAKE_DIRECTORY ${_norvia_poco_headers})
file(CREATE_LINK ${NORVIA_POCO_INCLUDE_DIR}/Poco ${_norvia_poco_headers}/Poco SYMBOLIC)

add_library(Poco::Foundation SHARED IMPORTED)
set_target_properties(Poco::Foundation PROPERTIES
  IMPORTED_LOCATION ${NORVIA_POCO_FOUNDATION_LIBRARY}
  IMPORTED_SONAME libPocoFoundation.so.80
  INTERFACE_INCLUDE_DIRECTORIES ${_norvia_poco_headers}
  # As Debian's libpoco-dev exports them for its Foundation target.
  INTERFACE_COMPILE_DEFINITIONS
    "POCO_UNBUNDLED;POCO_ENABLE_CPP14;POCO_ENABLE_CPP11;POCO_OS_FAMILY_UNIX;_REENTRANT;_THREAD_SAFE;_LARGEFILE64_SOURCE;_FILE_OFFSET_BITS=64;_XOPEN_SOURCE=500;POCO_HAVE_FD_EPOLL"
  INTERFACE_COMPILE_FEATURES cxx_std_14
  # The linker resolves the libraries libPocoFoundation.so.80 itself needs (PCRE2, zlib) there.
  INTERFACE_LINK_OPTIONS "-Wl,-rpath-link,${_norvia_poco_libdir}"
  INTERFACE_LINK_LIBRARIES "pthread;dl;rt")
set(Poco_FOUND TRUE)
set(Poco_Foundation_FOUND TRUE)

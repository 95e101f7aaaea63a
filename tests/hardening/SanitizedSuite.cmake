# Rebuilds the native test suites with a sanitizer and runs them:
#   cmake -DSOURCE_DIR=<project> -DBINARY_DIR=<sub-build> -DSANITIZE=<compiler flags> [-DJOBS=n]
#         [-DENVIRONMENT=VAR=value|VAR=value...] [-DTESTS=<regex>] -P SanitizedSuite.cmake
# The sub-build is a second configuration of the same source tree; only the folder tests/native (and what
# its targets need: the library's code, the emulator) is built, and only the tests matching TESTS
# (default ^native) are run, by ctest, with ENVIRONMENT added to what each test sets for itself, each for
# at most 5 minutes (a native suite takes seconds: a hang is a finding, not something to wait out).
# The preload libraries (plain C) are left uninstrumented: they are loaded before the sanitizer runtime.
cmake_minimum_required(VERSION 3.25)
foreach(required SOURCE_DIR BINARY_DIR SANITIZE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "SanitizedSuite.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT JOBS)
  set(JOBS 2)
endif()
if(NOT TESTS)
  set(TESTS "^native")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DBINARY_DIR=${BINARY_DIR} -DJOBS=${JOBS}
          -DBUILD_FOLDER=tests/native
          "-DCONFIGURE_OPTIONS=-DCMAKE_BUILD_TYPE=RelWithDebInfo|-DBUILD_TESTING=ON|-DCMAKE_CXX_FLAGS=${SANITIZE}|-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE}"
          -P ${CMAKE_CURRENT_LIST_DIR}/SubBuild.cmake
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the sanitizer build in ${BINARY_DIR} failed")
endif()

string(REPLACE "|" ";" environment "${ENVIRONMENT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${environment}
          ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY_DIR} -R ${TESTS} --no-tests=error --output-on-failure
          -j${JOBS} --timeout 300
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "native tests failed under ${SANITIZE} (${BINARY_DIR}); see the report above")
endif()

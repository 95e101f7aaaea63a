# Configures and builds a sub-build: cmake -DSOURCE_DIR=... -DBINARY_DIR=... [-DJOBS=n]
#   [-DCONFIGURE_OPTIONS=opt1|opt2...] [-DBUILD_FOLDER=<folder of the sub-build>] -P SubBuild.cmake
# With BUILD_FOLDER, only the targets of that folder of the build tree (and what they need) are built.
# Options are separated by "|" (each one may hold spaces).
cmake_minimum_required(VERSION 3.25)
foreach(required SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "SubBuild.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT JOBS)
  set(JOBS 2)
endif()

string(REPLACE "|" ";" configure_arguments "${CONFIGURE_OPTIONS}")

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G "Unix Makefiles" ${configure_arguments}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring ${BINARY_DIR} failed")
endif()

if(BUILD_FOLDER)
  # The Makefile generator writes one Makefile per folder; its "all" builds that folder's targets.
  find_program(MAKE_PROGRAM NAMES gmake make REQUIRED)
  execute_process(COMMAND ${MAKE_PROGRAM} -C ${BINARY_DIR}/${BUILD_FOLDER} -j${JOBS} --no-print-directory
                  RESULT_VARIABLE result)
else()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} -j${JOBS} RESULT_VARIABLE result)
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building ${BINARY_DIR} failed")
endif()

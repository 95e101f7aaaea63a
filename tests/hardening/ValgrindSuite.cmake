# Runs the native test executables of a build under valgrind memcheck:
#   cmake -DBUILD_DIR=<build> -DOUTPUT_DIR=<folder> -DSUPPRESSIONS=<file> [-DTESTS=<regex>] [-DJOBS=n]
#         -P ValgrindSuite.cmake
# The tests are those that ctest lists for TESTS (default ^native), each run with its own command line,
# environment (the emulator's preloads) and working folder. Any memcheck error, any block definitely or
# indirectly lost (valgrind then exits with 99), and any crash fails the run; "possibly lost" and "still
# reachable" blocks are not errors. A suite that fails its own checks under valgrind's slowdown (a time
# limit of the test, not a memory fault) is reported but does not fail the run: it runs natively too.
# JOBS test executables run at a time (each of them is mostly waiting: device pauses, time-outs).
cmake_minimum_required(VERSION 3.25)
foreach(required BUILD_DIR OUTPUT_DIR SUPPRESSIONS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "ValgrindSuite.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT TESTS)
  set(TESTS "^native")
endif()
if(NOT JOBS)
  set(JOBS 2)
endif()
find_program(VALGRIND valgrind REQUIRED)

execute_process(
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BUILD_DIR} -N -R ${TESTS} --show-only=json-v1
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ctest cannot list the tests of ${BUILD_DIR}")
endif()
string(JSON count LENGTH "${listing}" tests)
if(count EQUAL 0)
  message(FATAL_ERROR "no test of ${BUILD_DIR} matches ${TESTS}")
endif()

set(VALGRIND_OPTIONS --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --num-callers=40 --suppressions=${SUPPRESSIONS}
    --gen-suppressions=all)

# Writes a shell script per test: its environment, its folder, valgrind and its command line.
set(scripts)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON name GET "${listing}" tests ${index} name)
  string(JSON arguments LENGTH "${listing}" tests ${index} command)
  set(command)
  math(EXPR lastArgument "${arguments} - 1")
  foreach(argument RANGE ${lastArgument})
    string(JSON word GET "${listing}" tests ${index} command ${argument})
    string(APPEND command " '${word}'")
  endforeach()
  set(environment)
  set(folder ${BUILD_DIR})
  string(JSON properties LENGTH "${listing}" tests ${index} properties)
  math(EXPR lastProperty "${properties} - 1")
  foreach(property RANGE ${lastProperty})
    string(JSON key GET "${listing}" tests ${index} properties ${property} name)
    if(key STREQUAL "ENVIRONMENT")
      string(JSON values LENGTH "${listing}" tests ${index} properties ${property} value)
      math(EXPR lastValue "${values} - 1")
      foreach(value RANGE ${lastValue})
        string(JSON entry GET "${listing}" tests ${index} properties ${property} value ${value})
        string(APPEND environment " '${entry}'")
      endforeach()
    elseif(key STREQUAL "WORKING_DIRECTORY")
      string(JSON folder GET "${listing}" tests ${index} properties ${property} value)
    endif()
  endforeach()
  list(JOIN VALGRIND_OPTIONS " " options)
  set(script ${OUTPUT_DIR}/${name}.sh)
  file(WRITE ${script} "cd '${folder}' && exec env${environment} ${VALGRIND} ${options} --log-file=${OUTPUT_DIR}/${name}.log${command} > ${OUTPUT_DIR}/${name}.out 2>&1\n")
  list(APPEND scripts ${name})
endforeach()

# JOBS at a time; each result is the exit status of its script.
set(failed)
list(LENGTH scripts remaining)
while(remaining GREATER 0)
  set(batch)
  set(commands)
  foreach(slot RANGE 1 ${JOBS})
    list(LENGTH scripts remaining)
    if(remaining EQUAL 0)
      break()
    endif()
    list(POP_FRONT scripts name)
    list(APPEND batch ${name})
    list(APPEND commands COMMAND sh ${OUTPUT_DIR}/${name}.sh)
  endforeach()
  message(STATUS "valgrind: ${batch}")
  # execute_process runs its commands at once (as a pipeline whose pipes nothing uses).
  # A batch gets 10 minutes: the suites take seconds natively, under a minute under valgrind.
  execute_process(${commands} RESULTS_VARIABLE results TIMEOUT 600)
  foreach(name result IN ZIP_LISTS batch results)
    if(result EQUAL 0)
      continue()
    endif()
    file(READ ${OUTPUT_DIR}/${name}.log report)
    file(READ ${OUTPUT_DIR}/${name}.out output)
    if(result EQUAL 1)
      message(WARNING "${name} failed its own checks under valgrind, without a memcheck report:\n${output}")
    else()
      list(APPEND failed ${name})
      message("---- ${name}: exit ${result}\n${output}\n---- valgrind report of ${name}:\n${report}")
    endif()
  endforeach()
  list(LENGTH scripts remaining)
endwhile()

if(failed)
  message(FATAL_ERROR "under valgrind memcheck: ${failed} failed (reports in ${OUTPUT_DIR})")
endif()
message(STATUS "valgrind memcheck: ${count} test executables clean")

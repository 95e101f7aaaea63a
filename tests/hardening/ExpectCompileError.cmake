# Checks that the thread-safety analysis is on: SOURCE must compile with -DNORVIA_TAKE_LOCK and must fail
# without it, with EXPECTED in the compiler's output.
#   cmake -DCOMPILER=clang++ -DSOURCE=<file> "-DFLAGS=<flag>|<flag>..." "-DINCLUDES=<dir>|<dir>..."
#         "-DEXPECTED=<text>" -P ExpectCompileError.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required COMPILER SOURCE FLAGS INCLUDES EXPECTED)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "ExpectCompileError.cmake needs -D${required}=...")
  endif()
endforeach()
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" includes "${INCLUDES}")
set(include_flags)
foreach(dir ${includes})
  list(APPEND include_flags -I${dir})
endforeach()
set(command ${COMPILER} -std=c++17 -fsyntax-only ${flags} ${include_flags} ${SOURCE})

execute_process(COMMAND ${command} -DNORVIA_TAKE_LOCK RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the read under its lock does not compile, so the check below proves nothing:\n${out}")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "a read of a guarded member without its lock compiled: the thread-safety analysis is off\n"
                      "(${command})")
endif()
string(FIND "${out}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the compile failed, but not with \"${EXPECTED}\":\n${out}")
endif()
message(STATUS "failed as it must:\n${out}")

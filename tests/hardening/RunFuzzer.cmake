# Runs one libFuzzer target for a bounded time:
#   cmake -DFUZZER=<executable> -DSEEDS=<seed folder> -DWORK_DIR=<folder> -DSECONDS=<n> -P RunFuzzer.cmake
# The fuzzer starts from the committed seeds and the inputs it kept in earlier runs (WORK_DIR/corpus);
# an input that fails is written to WORK_DIR/artifacts/ and fails the test.
cmake_minimum_required(VERSION 3.25)
foreach(required FUZZER SEEDS WORK_DIR SECONDS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "RunFuzzer.cmake needs -D${required}=...")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR}/corpus ${WORK_DIR}/artifacts)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK_DIR}/artifacts/ ${WORK_DIR}/corpus ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB artifacts ${WORK_DIR}/artifacts/*)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the failing input: ${artifacts}")
endif()

# Runs a fuzz target as a test: from its committed seeds alone, with a fixed
# random seed, so that a failing run can be repeated by running it again.
# Arguments: FUZZER, WORK (a directory emptied first), SEEDS, SECONDS, ARTIFACTS.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${FUZZER}" -seed=1 -max_total_time=${SECONDS} -rss_limit_mb=2048 -print_final_stats=1
                        "-artifact_prefix=${ARTIFACTS}/" "${WORK}" "${SEEDS}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input it stopped on is in ${ARTIFACTS}")
endif()

# One short fuzzing run for CTest: new inputs go to a scratch folder, the
# seed corpus is only read. Fails on any finding (libFuzzer's nonzero exit).
# A target's own memory limits, in its options file, come after the default
# and win.
#   -DFUZZER=exe -DSEEDS=dir -DWORK=dir -DOPTIONS=file -DSECONDS=n
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
set(options "")
if(EXISTS ${OPTIONS})
    file(STRINGS ${OPTIONS} lines REGEX "^-")
    foreach(line ${lines})
        string(REPLACE "@DIR@" "${CMAKE_CURRENT_LIST_DIR}" line "${line}")
        list(APPEND options "${line}")
    endforeach()
endif()
set(corpora ${WORK}/corpus)
if(IS_DIRECTORY ${SEEDS})
    list(APPEND corpora ${SEEDS})
endif()
execute_process(
    COMMAND ${FUZZER} -rss_limit_mb=2048 ${options} -max_total_time=${SECONDS}
            -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${corpora}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${FUZZER}: finding (exit ${status}); reproducer in ${WORK}/artifacts")
endif()

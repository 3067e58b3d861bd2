# SPDX-License-Identifier: MIT
# The protocol-fault campaign: each patch of PATCH_DIR plants one concurrency fault in the
# runtime's or the library's protocols (its first line says which), and the perturbed harness,
# run as CI runs it (ARGS, within TIMEOUT seconds), must fail. For each patch:
#
#   1. apply it to a scratch copy of the sources (WORK_DIR/src, copied once);
#   2. build velk_stress_perturbed there (WORK_DIR/build, incrementally: only what the patch
#      touched is built again);
#   3. run it: a failed check, a fatal error of the runtime or the library, a sanitizer's report,
#      a crash or a run past TIMEOUT is the fault caught; a run that passes, missed;
#   4. take the patch back out.
#
# It prints one line per fault (caught or missed, after how many seconds, by what) and a total,
# and fails when a patch does not apply or build, or when more than one fault in five is missed:
# some faults show only as a data race, which one build alone (the default one) cannot see, and
# the default and ThreadSanitizer builds' runs are held together to a higher mark
# (docs/reliability.md). ONLY, a regular expression, restricts it to the patches whose names match.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/run_step.cmake)
find_program(GIT git)
if(NOT GIT)
  message(FATAL_ERROR "protocol-faults applies its patches with git, which is not installed "
                      "(apt-get install git)")
endif()

file(GLOB patches ${PATCH_DIR}/*.patch)
if(ONLY)
  list(FILTER patches INCLUDE REGEX "${ONLY}")
endif()
if(NOT patches)
  message(FATAL_ERROR "no fault to plant in ${PATCH_DIR}")
endif()

set(src ${WORK_DIR}/src)
set(build ${WORK_DIR}/build)
make_scratch_copy(${SOURCE_DIR} ${src} CMakeLists.txt VERSION cmake runtime lib hosts conformance
                  tests)
run("configuring the copy"
    ${CMAKE_COMMAND} -S ${src} -B ${build} ${generator_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DVELK_SANITIZER=${SANITIZER}
    -DVELK_BUILD_TESTS=ON -DVELK_BUILD_BENCHMARKS=OFF -DVELK_BUILD_EXAMPLES=OFF
    -DVELK_BUILD_CONFORMANCE=OFF -DVELK_INSTALL=OFF)
run("building the copy as it is" ${CMAKE_COMMAND} --build ${build} --target velk_stress_perturbed)

string(REPLACE "|" ";" args "${ARGS}")
set(caught 0)
set(total 0)
set(lines "")
foreach(patch ${patches})
  get_filename_component(fault ${patch} NAME_WE)
  file(STRINGS ${patch} description LIMIT_COUNT 1)
  string(REGEX REPLACE "^# *" "" description "${description}")
  execute_process(COMMAND ${GIT} apply ${patch} WORKING_DIRECTORY ${src}
                  RESULT_VARIABLE status ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the fault ${fault} does not apply to the sources; mend ${patch}:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target velk_stress_perturbed
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    execute_process(COMMAND ${GIT} apply -R ${patch} WORKING_DIRECTORY ${src})
    message(FATAL_ERROR "the copy with the fault ${fault} does not build:\n${out}")
  endif()
  string(TIMESTAMP began "%s")
  execute_process(COMMAND ${build}/tests/velk_stress_perturbed ${args} TIMEOUT ${TIMEOUT}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(TIMESTAMP ended "%s")
  math(EXPR seconds "${ended} - ${began}")
  execute_process(COMMAND ${GIT} apply -R ${patch} WORKING_DIRECTORY ${src}
                  RESULT_VARIABLE undone)
  if(NOT undone EQUAL 0)
    message(FATAL_ERROR "the fault ${fault} cannot be taken back out of the copy")
  endif()
  # What caught it: the first report of a sanitizer, a failed check of the harness, or a fatal
  # error, in that order of precedence (a sanitizer's report comes before the abort it causes).
  set(by "")
  foreach(pattern "WARNING: ThreadSanitizer: [^\n]*" "ERROR: AddressSanitizer: [^\n]*"
                  "runtime error: [^\n]*" "velk_stress: FAILED \\(seed [0-9]+\\) at [^\n]*"
                  "Fatal error: [^\n]*")
    if(NOT by)
      string(REGEX MATCH "${pattern}" by "${out}")
    endif()
  endforeach()
  string(REGEX REPLACE "velk_stress: FAILED \\(seed [0-9]+\\) at [^ ]*/" "" by "${by}")
  string(SUBSTRING "${by}" 0 150 by)
  math(EXPR total "${total} + 1")
  if(status EQUAL 0)
    set(verdict "missed")
    set(by "the run passed")
  else()
    set(verdict "caught")
    math(EXPR caught "${caught} + 1")
    if(status MATCHES "timeout")
      set(by "no end within ${TIMEOUT} s (a hang)")
    elseif(NOT by)
      set(by "the run ended with status ${status}")
    endif()
  endif()
  set(line "${fault}\t${verdict}\t${seconds} s\t${by}")
  message(STATUS "protocol-faults: ${line}")
  string(APPEND lines "${line}\n")
endforeach()
message(STATUS "protocol-faults: ${caught} of ${total} faults caught")
file(WRITE ${WORK_DIR}/results.tsv "${lines}")
math(EXPR missed "${total} - ${caught}")
math(EXPR allowed "${total} / 5")
if(missed GREATER allowed)
  message(FATAL_ERROR "protocol-faults: ${missed} of ${total} faults went unnoticed (at most "
                      "${allowed} may)")
endif()

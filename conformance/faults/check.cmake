# SPDX-License-Identifier: MIT
# The planted faults: each patch of this directory breaks the library, the reference runtime or
# a host of hosts/ in one known way, and the conformance kit must catch it, saying what broke.
#
#   1. copy the sources (SOURCE_DIR) once into WORK_DIR/src, configure that copy in
#      WORK_DIR/build and build it whole;
#   2. for each patch: apply it to the copy and build what it broke: the library (Fault in:
#      library), the reference runtime and its kit (Fault in: runtime) or the kit of one host of
#      hosts/ (Fault in: hosts/HOST);
#   3. run the cases its header names (Caught by: ...): with the broken library, on every host of
#      the tree (KITS: the kits of this build, separated by |, given the broken library with
#      --library); with a broken host, on that host. Each of them must fail, and their report must
#      hold the words of the header's "Names:" line, if it has one (the point of the host
#      contract, or the part of the interface, that a host engineer is pointed at);
#   4. take the patch out again, so that the next one starts from the sources as they are.
#
# The patch's header, before the diff, names the fault in its first comment line, then says
# where it is, which cases catch it, what their report names and, if the fault breaks the usual
# control case, which other case it leaves alone. A patch that no longer applies,
# a copy that does not build, a case that passes with the fault in place or a report that lacks
# the words fails the check.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_step.cmake)
find_program(GIT git)
if(NOT GIT)
  message(FATAL_ERROR "conformance-faults applies its patches with git, which is not installed "
                      "(apt-get install git)")
endif()
string(REPLACE "|" ";" kits "${KITS}")

# A case that the fault does not touch (a patch names another with "# Control:" when it breaks
# this one): with the fault in place it still passes, which shows that the broken copy was
# loaded and runs, so that the failures below are the fault's.
set(default_control_case collection.reclaims-and-finalizes-what-nothing-reaches)

# Runs `kit` on the cases `caught_by` (with ARGN), which must all fail with `names` in the
# report, and on `control_case`, which must pass.
function(expect_caught fault host kit caught_by names)
  execute_process(COMMAND ${kit} --timeout ${TIMEOUT} ${ARGN} ${control_case}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "with the fault ${fault}, ${control_case}, which it does not touch, "
                        "fails on ${host}: the copy does not run at all:\n${out}")
  endif()
  execute_process(COMMAND ${kit} --timeout ${TIMEOUT} ${ARGN} ${caught_by}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  foreach(case ${caught_by})
    string(FIND "${out}" "FAIL ${case}:" at)
    if(at EQUAL -1 OR status EQUAL 0)
      message(FATAL_ERROR "the fault ${fault} went unnoticed by ${case} on ${host}:\n${out}")
    endif()
  endforeach()
  if(names)
    # The report wraps its lines: its words are compared with every run of blanks made one.
    string(REGEX REPLACE "[ \n]+" " " flat "${out}")
    string(FIND "${flat}" "${names}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the fault ${fault} was caught on ${host}, but the report does not name "
                          "\"${names}\":\n${out}")
    endif()
  endif()
  list(JOIN caught_by ", " cases)
  message(STATUS "conformance-faults: ${fault}: caught on ${host} by ${cases}")
endfunction()

file(GLOB patches ${CMAKE_CURRENT_LIST_DIR}/*.patch)
if(NOT patches)
  message(FATAL_ERROR "no fault to plant in ${CMAKE_CURRENT_LIST_DIR}")
endif()
list(LENGTH patches fault_count)

set(src ${WORK_DIR}/src)
set(build ${WORK_DIR}/build)
make_scratch_copy(${SOURCE_DIR} ${src} CMakeLists.txt VERSION cmake runtime lib hosts conformance)
run("configuring the copy"
    ${CMAKE_COMMAND} -S ${src} -B ${build} ${generator_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DVELK_SANITIZER=${SANITIZER}
    -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCHMARKS=OFF -DVELK_BUILD_EXAMPLES=OFF
    -DVELK_BUILD_CONFORMANCE=ON -DVELK_INSTALL=OFF)
run("building the copy" ${CMAKE_COMMAND} --build ${build})

foreach(patch ${patches})
  get_filename_component(fault ${patch} NAME_WE)
  file(STRINGS ${patch} where REGEX "^# Fault in: ")
  file(STRINGS ${patch} caught_by REGEX "^# Caught by: ")
  file(STRINGS ${patch} names REGEX "^# Names: ")
  file(STRINGS ${patch} control_case REGEX "^# Control: ")
  string(REGEX REPLACE "^# Fault in: " "" where "${where}")
  string(REGEX REPLACE "^# Caught by: " "" caught_by "${caught_by}")
  string(REGEX REPLACE "^# Names: " "" names "${names}")
  string(REGEX REPLACE "^# Control: " "" control_case "${control_case}")
  if(NOT control_case)
    set(control_case ${default_control_case})
  endif()
  separate_arguments(caught_by UNIX_COMMAND "${caught_by}")
  if(NOT where OR NOT caught_by)
    message(FATAL_ERROR "${patch}: its header lacks '# Fault in:' or '# Caught by:'")
  endif()
  execute_process(COMMAND ${GIT} -C ${src} apply --verbose ${patch}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out MATCHES "Applied patch")
    message(FATAL_ERROR "the fault ${fault} no longer applies to the sources; mend ${patch}:\n"
                        "${out}")
  endif()
  if(where STREQUAL "library")
    run("building the library with ${fault}" ${CMAKE_COMMAND} --build ${build} --target velkthreads)
    foreach(kit ${kits})
      get_filename_component(host ${kit} NAME)
      string(REPLACE "velk-conformance-" "" host ${host})
      expect_caught(${fault} ${host} ${kit} "${caught_by}" "${names}"
                    --library ${build}/lib/libvelkthreads.so)
    endforeach()
  elseif(where STREQUAL "runtime")
    run("building the reference runtime with ${fault}"
        ${CMAKE_COMMAND} --build ${build} --target velk-conformance-reference)
    expect_caught(${fault} reference ${build}/conformance/velk-conformance-reference
                  "${caught_by}" "${names}")
  elseif(where MATCHES "^hosts/([a-z0-9_-]+)$")
    set(host ${CMAKE_MATCH_1})
    run("building the ${host} host with ${fault}"
        ${CMAKE_COMMAND} --build ${build} --target velk-conformance-${host})
    expect_caught(${fault} ${host} ${build}/${where}/velk-conformance-${host} "${caught_by}"
                  "${names}")
  else()
    message(FATAL_ERROR "${patch}: '# Fault in: ${where}' is neither library, runtime nor "
                        "hosts/NAME")
  endif()
  run("taking ${fault} out again" ${GIT} -C ${src} apply -R ${patch})
endforeach()
message(STATUS "conformance-faults: ${fault_count} faults planted, each caught")

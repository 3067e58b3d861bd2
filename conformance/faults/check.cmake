# SPDX-License-Identifier: MIT
# The planted faults: each patch of this directory breaks the library or a host of the tree in
# one known way, and the conformance kit must catch it. For each patch:
#
#   1. copy the sources (SOURCE_DIR) into WORK_DIR/NAME/src and apply the patch there;
#   2. configure that copy in WORK_DIR/NAME/build and build what the patch broke: the library
#      (Fault in: library) or the kit of one host of hosts/ (Fault in: hosts/HOST);
#   3. run the cases its header names (Caught by: ...): with the broken library, on every host of
#      the tree (KITS: the kits of this build, separated by |, given the broken library with
#      --library); with a broken host, on that host. Each of them must fail.
#
# The patch's header, before the diff, names the fault in its first comment line, then says
# where it is and which cases catch it. A patch that no longer applies, a copy that does not
# build, or a case that passes with the fault in place fails the check.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_step.cmake)
find_program(GIT git)
if(NOT GIT)
  message(FATAL_ERROR "conformance-faults applies its patches with git, which is not installed "
                      "(apt-get install git)")
endif()
string(REPLACE "|" ";" kits "${KITS}")

# A case that no planted fault touches: with the fault in place it still passes, which shows that
# the broken copy was loaded and runs, so that the failures below are the fault's.
set(control_case collection.reclaims-and-finalizes-what-nothing-reaches)

# Runs `kit` on the cases `caught_by` (with ARGN), which must all fail, and on the control case,
# which must pass.
function(expect_caught fault host kit caught_by)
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
  list(JOIN caught_by ", " cases)
  message(STATUS "conformance-faults: ${fault}: caught on ${host} by ${cases}")
endfunction()

file(GLOB patches ${CMAKE_CURRENT_LIST_DIR}/*.patch)
if(NOT patches)
  message(FATAL_ERROR "no fault to plant in ${CMAKE_CURRENT_LIST_DIR}")
endif()
list(LENGTH patches fault_count)
foreach(patch ${patches})
  get_filename_component(fault ${patch} NAME_WE)
  file(STRINGS ${patch} where REGEX "^# Fault in: ")
  file(STRINGS ${patch} caught_by REGEX "^# Caught by: ")
  string(REGEX REPLACE "^# Fault in: " "" where "${where}")
  string(REGEX REPLACE "^# Caught by: " "" caught_by "${caught_by}")
  separate_arguments(caught_by UNIX_COMMAND "${caught_by}")
  if(NOT where OR NOT caught_by)
    message(FATAL_ERROR "${patch}: its header lacks '# Fault in:' or '# Caught by:'")
  endif()

  set(src ${WORK_DIR}/${fault}/src)
  set(build ${WORK_DIR}/${fault}/build)
  file(REMOVE_RECURSE ${src})
  file(MAKE_DIRECTORY ${src})
  foreach(part CMakeLists.txt VERSION cmake runtime lib hosts conformance)
    file(COPY ${SOURCE_DIR}/${part} DESTINATION ${src})
  endforeach()
  # The copy is inside this project's work tree: git must not take it for a part of it, or it
  # would apply the patch to the work tree's own files, or to none.
  set(ENV{GIT_CEILING_DIRECTORIES} ${WORK_DIR}/${fault})
  execute_process(COMMAND ${GIT} apply --verbose ${patch} WORKING_DIRECTORY ${src}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out MATCHES "Applied patch")
    message(FATAL_ERROR "the fault ${fault} no longer applies to the sources; mend ${patch}:\n"
                        "${out}")
  endif()
  run("configuring the copy with ${fault}"
      ${CMAKE_COMMAND} -S ${src} -B ${build} ${generator_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DVELK_SANITIZER=${SANITIZER}
      -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCHMARKS=OFF -DVELK_BUILD_EXAMPLES=OFF
      -DVELK_BUILD_CONFORMANCE=ON -DVELK_INSTALL=OFF)
  if(where STREQUAL "library")
    run("building the library with ${fault}" ${CMAKE_COMMAND} --build ${build} --target velkthreads)
    foreach(kit ${kits})
      get_filename_component(host ${kit} NAME)
      string(REPLACE "velk-conformance-" "" host ${host})
      expect_caught(${fault} ${host} ${kit} "${caught_by}" --library ${build}/lib/libvelkthreads.so)
    endforeach()
  elseif(where MATCHES "^hosts/([a-z0-9_-]+)$")
    set(host ${CMAKE_MATCH_1})
    run("building the ${host} host with ${fault}"
        ${CMAKE_COMMAND} --build ${build} --target velk-conformance-${host})
    expect_caught(${fault} ${host} ${build}/${where}/velk-conformance-${host} "${caught_by}")
  else()
    message(FATAL_ERROR "${patch}: '# Fault in: ${where}' is neither library nor hosts/NAME")
  endif()
endforeach()
message(STATUS "conformance-faults: ${fault_count} faults planted, each caught")

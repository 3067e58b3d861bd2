# SPDX-License-Identifier: MIT
# The kit as a runtime team gets it: this build installed into a scratch prefix (WORK_DIR), then
# a project of its own (CONSUMER_DIR) that finds the velk and velkConformance packages there,
# builds the kit with the installed reference adapter against the installed runtime (no testing
# build), and runs it, which must pass on every case the reference runtime can run.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_step.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/velk/host_adapter.h share/velk/conformance/velkConformance.cmake
          share/velk/conformance/conformance.md share/velk/conformance/adapters/reference.c
          share/velk/conformance/kit/kit.hpp share/velk/conformance/kit/driver.cpp)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "cmake --install did not install ${f}")
  endif()
endforeach()

# The installed page links only to what is installed beside it.
set(installed_doc ${prefix}/share/velk/conformance/conformance.md)
file(READ ${installed_doc} doc)
string(REGEX MATCHALL "\\]\\([^)]+\\)" links "${doc}")
foreach(link ${links})
  string(REGEX REPLACE "^\\]\\(([^)#]*).*$" "\\1" target "${link}")
  if(target STREQUAL "" OR target MATCHES "^[a-z]+://")
    continue()
  endif()
  get_filename_component(doc_dir ${installed_doc} DIRECTORY)
  if(NOT EXISTS ${doc_dir}/${target})
    message(FATAL_ERROR "the installed conformance.md links to ${target}, which is not installed "
                        "beside it")
  endif()
endforeach()

run("configuring the kit against the installed tree"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build ${generator_args}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run("building the kit against the installed tree"
    ${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
run("the kit built from the installed tree"
    ${WORK_DIR}/build/velk-conformance-installed --timeout ${TIMEOUT})
if(NOT run_output MATCHES "conformance: reference: [1-9][0-9]* passed, 0 failed, [0-9]+ skipped")
  message(FATAL_ERROR "the installed kit did not pass on the reference runtime:\n${run_output}")
endif()
message(STATUS "the installed kit on the installed runtime:\n${run_output}")

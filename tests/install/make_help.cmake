# SPDX-License-Identifier: MIT
# `make help` lists the targets in two columns: every description starts in the same column,
# after the longest target name, whatever names are added.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

run("make help" ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
    ${MAKE} -s -C ${SOURCE_DIR} help)
string(REPLACE "\n" ";" lines "${run_output}")
set(columns "")
set(targets 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([a-z][a-z-]*)( +)[^ ]")
    string(LENGTH "${CMAKE_MATCH_1}${CMAKE_MATCH_2}" column)
    list(APPEND columns ${column})
    math(EXPR targets "${targets} + 1")
  endif()
endforeach()
list(REMOVE_DUPLICATES columns)
list(LENGTH columns n)
if(targets LESS 10 OR NOT n EQUAL 1)
  message(FATAL_ERROR "make help does not list ${targets} targets in one column each "
                      "(descriptions start at columns ${columns}):\n${run_output}")
endif()
message(STATUS "make help: ${targets} targets, every description at column ${columns}")

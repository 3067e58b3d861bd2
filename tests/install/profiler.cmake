# SPDX-License-Identifier: MIT
# The profiler of examples/, built against the installed tree with find_package and run with
# VELK_TRACE: every thread it prints has a track of the same name in the trace, and the waits it
# summed from the thread events are the trace's waits of that thread, to the nanosecond.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(build ${WORK_DIR}/profiler)
file(REMOVE_RECURSE ${build})
run("configuring the profiler with find_package"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} ${generator_args}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DVELK_HOST_SOURCE=${HOST_SOURCE} -DVELK_PROFILER_SOURCE=${PROFILER_SOURCE}
    -DVELK_EXPECTED_PREFIX=${PREFIX})
run("building the profiler" ${CMAKE_COMMAND} --build ${build} --target velk_profiler)
set(trace ${build}/trace.json)
run("the profiler" ${CMAKE_COMMAND} -E env VELK_TRACE=${trace} ${build}/velk_profiler)
set(printed "${run_output}")
if(NOT printed MATCHES "velk profiler: waits for the master lock")
  message(FATAL_ERROR "the profiler printed no table:\n${printed}")
endif()

# "123.456" microseconds as nanoseconds: the profiler and the trace both print three decimals.
# Leading zeros go by one match (a REGEX REPLACE anchored at ^ would match again after each).
function(to_ns us out)
  string(REPLACE "." "" ns "${us}")
  string(REGEX MATCH "^0*([0-9]+)$" ns "${ns}")
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The trace's waits, summed per thread, and its threads' names.
file(STRINGS ${trace} lines REGEX "^{\"ph\":")
foreach(line IN LISTS lines)
  if(line MATCHES "\"tid\":([0-9]+),\"cat\":\"wait\".*\"dur\":([0-9]+\\.[0-9]+)")
    set(tid ${CMAKE_MATCH_1})
    to_ns(${CMAKE_MATCH_2} ns)
    if(NOT DEFINED traced_${tid})
      set(traced_${tid} 0)
    endif()
    math(EXPR traced_${tid} "${traced_${tid}} + ${ns}")
  elseif(line MATCHES "\"tid\":([0-9]+),\"name\":\"thread_name\",\"args\":{\"name\":\"([^\"]*)\"")
    set(name_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()

string(REPLACE "\n" ";" rows "${printed}")
set(threads 0)
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^([0-9]+) +([0-9]+) +([a-z]+) +([0-9]+) +([0-9]+\\.[0-9]+) ")
    continue()
  endif()
  set(id ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_3})
  set(turns ${CMAKE_MATCH_4})
  to_ns(${CMAKE_MATCH_5} waited)
  math(EXPR threads "${threads} + 1")
  if(NOT "${name_${id}}" STREQUAL "${name} (thread ${id})")
    message(FATAL_ERROR "thread ${id} (${name}) of the profiler is \"${name_${id}}\" in the trace")
  endif()
  if(NOT DEFINED traced_${id})
    set(traced_${id} 0)
  endif()
  # The trace prints each wait rounded to the nanosecond: at most one off per turn.
  math(EXPR diff "${waited} - ${traced_${id}}")
  if(diff LESS 0)
    math(EXPR diff "0 - ${diff}")
  endif()
  if(diff GREATER turns)
    message(FATAL_ERROR "thread ${id} (${name}) waited ${waited} ns by the profiler, "
                        "${traced_${id}} ns by the trace")
  endif()
endforeach()
# Per domain its own thread and three workers.
if(NOT threads EQUAL 8)
  message(FATAL_ERROR "the profiler printed ${threads} threads, not 8:\n${printed}")
endif()
message(STATUS "the profiler's waits of ${threads} threads agree with the trace")

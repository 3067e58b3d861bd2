# SPDX-License-Identifier: MIT
# The version a program asks the runtime for, and the runtime's refusal of a threads library of
# another major version. PROGRAM is version_check.c built against the runtime; each call of
# `row` below gives it a threads library (or none: it only prints the versions), says whether
# the runtime must load it, and what the program must print.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

math(EXPR number "${VERSION_MAJOR} * 10000 + ${VERSION_MINOR} * 100 + ${VERSION_PATCH}")
string(REPLACE "." "\\." version "${VERSION}")
set(versions "built against ${version} \\(${number}\\), running ${version} \\(${number}\\)")
set(refusal "this runtime is version ${version} and loads threads libraries of major version "
            "${VERSION_MAJOR} only \\(SONAME NAME\\.so\\.${VERSION_MAJOR}\\)")
string(CONCAT refusal ${refusal})

function(row what outcome library expected)
  execute_process(COMMAND ${PROGRAM} ${library} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(outcome STREQUAL "works" AND NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: the program failed (${status}):\n${out}${err}")
  elseif(outcome STREQUAL "refused" AND status EQUAL 0)
    message(FATAL_ERROR "${what}: the runtime loaded it:\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${expected}")
    message(FATAL_ERROR "${what}: the program did not say \"${expected}\":\n${out}${err}")
  endif()
  if(NOT out MATCHES "^velk version: ${versions}\n")
    message(FATAL_ERROR "${what}: the program did not print its versions first:\n${out}")
  endif()
  message(STATUS "${what}: ${outcome}")
endfunction()

set(load "velk_load_threads_library: [^ ]+/libvelkthreads\\.so")
set(other "\\.${OTHER_VERSION_MAJOR}")
row("no library" works "" "^velk version: ${versions}\n$")
row("a library of this major version" works ${THIS_MAJOR}
    "\nvelk version: loaded [^\n]+/libvelkthreads\\.so\\.${VERSION_MAJOR}\n$")
row("a library of another major version" refused ${OTHER_MAJOR}
    "${load}${other} is a threads library of major version ${OTHER_VERSION_MAJOR} \\(SONAME \
libvelkthreads\\.so${other}\\); ${refusal}")
row("a library whose SONAME has no version" refused ${BARE_SONAME}
    "${load} has the SONAME libvelkthreads\\.so, which carries no version; ${refusal}")
row("a library without SONAME" refused ${UNVERSIONED}
    "${load} has no SONAME, so it carries no version; ${refusal}")

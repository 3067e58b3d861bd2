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

# ARGV4, if given, is what the program must not print; ENVIRONMENT, if set, is a list of
# NAME=VALUE the program runs with.
function(row what outcome library expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} ${PROGRAM} ${library}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(outcome STREQUAL "works" AND NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: the program failed (${status}):\n${out}${err}")
  elseif(outcome STREQUAL "refused" AND status EQUAL 0)
    message(FATAL_ERROR "${what}: the runtime loaded it:\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${expected}")
    message(FATAL_ERROR "${what}: the program did not say \"${expected}\":\n${out}${err}")
  endif()
  if(ARGC GREATER 4 AND "${out}${err}" MATCHES "${ARGV4}")
    message(FATAL_ERROR "${what}: the program said \"${ARGV4}\":\n${out}${err}")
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

# Refused from its file, before it is loaded: its constructor does not run, and a symbol it needs
# that this runtime lacks does not hide its version.
set(constructor_ran "constructor of a refused threads library ran")
row("a library of another major version with a constructor" refused ${LATER_MAJOR}
    "${load}${other} is a threads library of major version ${OTHER_VERSION_MAJOR} \\(SONAME \
libvelkthreads\\.so${other}\\); ${refusal}" "${constructor_ran}")
row("a library of another major version that needs a later runtime" refused ${LATER_MAJOR_NEEDING}
    "${load}${other} is a threads library of major version ${OTHER_VERSION_MAJOR} \\(SONAME \
libvelkthreads\\.so${other}\\); ${refusal}" "undefined symbol|${constructor_ran}")
# An object of this major version that is not a threads library: the runtime itself.
row("the runtime itself" refused ${RUNTIME}
    "velk_load_threads_library: [^ ]+/libvelkrt\\.so[.0-9]* is not a threads library: it does \
not define velk_thread_initialize")
# A bare file name is found where the dynamic linker would find it, and is checked there.
get_filename_component(this_major_dir ${THIS_MAJOR} DIRECTORY)
get_filename_component(this_major_name ${THIS_MAJOR} NAME)
get_filename_component(later_major_dir ${LATER_MAJOR} DIRECTORY)
set(ENVIRONMENT LD_LIBRARY_PATH=${this_major_dir})
row("a bare file name found through LD_LIBRARY_PATH" works ${this_major_name}
    "\nvelk version: loaded ${this_major_name}\n$")
set(ENVIRONMENT LD_LIBRARY_PATH=${later_major_dir})
row("a bare file name of another major version" refused libvelkthreads.so.${OTHER_VERSION_MAJOR}
    "velk_load_threads_library: libvelkthreads\\.so${other} is a threads library of major version \
${OTHER_VERSION_MAJOR}" "${constructor_ran}")
set(ENVIRONMENT "")
row("a bare file name found nowhere" refused libvelkthreads-none.so.0
    "velk_load_threads_library: cannot load libvelkthreads-none\\.so\\.0: no such file")

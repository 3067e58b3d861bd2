# SPDX-License-Identifier: MIT
# What the install tests share: running a step, and running a program that must say it worked.
# Every step must succeed; the first that fails ends the test with its command and output.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_step.cmake)

# Runs `exe`, which must exit with 0 and print a line matching `expected`.
function(run_program what exe expected)
  run("${what}" ${exe})
  if(NOT run_output MATCHES "${expected}")
    message(FATAL_ERROR "${what} did not print \"${expected}\":\n${run_output}")
  endif()
  message(STATUS "${what}: ${run_output}")
endfunction()

separate_arguments(flags UNIX_COMMAND "${FLAGS}")

# What the two programs print when they have done their work.
set(host_ok "velk host: threads summed 500500, the native thread 5050")
set(consumer_ok "velk consumer: ok, .*, runtime ${VERSION}\n")

# Paths that reach programs' flags and run paths are plain: absolute, without . or .. steps,
# without doubled or trailing slashes.
function(check_plain_path what path)
  if(NOT IS_ABSOLUTE "${path}" OR path MATCHES "(^|/)\\.\\.?(/|$)" OR path MATCHES "//"
     OR path MATCHES ".+/$")
    message(FATAL_ERROR "${what} is not a plain absolute path: ${path}")
  endif()
endfunction()

# A path derived from where a file lies (pkg-config's ${pcfiledir}) may climb up (lib/pkgconfig/..),
# and is otherwise clean: absolute, without doubled or trailing slashes, and it names `want`.
function(check_path_to what path want)
  cmake_path(NORMAL_PATH path OUTPUT_VARIABLE normal)
  cmake_path(NORMAL_PATH want)
  # What ends in .. normalizes to a directory name with its slash.
  string(REGEX REPLACE "(.)/$" "\\1" normal "${normal}")
  string(REGEX REPLACE "(.)/$" "\\1" want "${want}")
  if(NOT IS_ABSOLUTE "${path}" OR path MATCHES "//" OR path MATCHES ".+/$"
     OR NOT normal STREQUAL want)
    message(FATAL_ERROR "${what} is ${path}, not a clean path to ${want}")
  endif()
endfunction()

# The program `exe` has a run path, and each of its directories is plain; or, given a third
# argument (a run path from pkg-config's libdir), each is a clean path to that directory.
function(check_run_path what exe)
  run("objdump -p ${exe}" ${OBJDUMP} -p ${exe})
  if(NOT run_output MATCHES "(RUNPATH|RPATH) +([^\n]*)\n")
    message(FATAL_ERROR "${what} has no run path")
  endif()
  string(REPLACE ":" ";" dirs "${CMAKE_MATCH_2}")
  foreach(dir ${dirs})
    if(ARGC GREATER 2)
      check_path_to("a directory of the run path of ${what}" "${dir}" "${ARGV2}")
    else()
      check_plain_path("a directory of the run path of ${what}" "${dir}")
    endif()
  endforeach()
endfunction()

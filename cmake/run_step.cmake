# SPDX-License-Identifier: MIT
# What the scripts of the tree's own checks share (the install tests, the conformance kit's
# checks and planted faults): running a step, which must succeed, and the generator arguments of
# a nested configure (GENERATOR, MAKE_PROGRAM).
cmake_minimum_required(VERSION 3.25)

# Runs the command ARGN; the first that fails ends the script with its command and output. The
# output is left in run_output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${what} failed (${status}):\n${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(generator_args -G ${GENERATOR})
if(MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()

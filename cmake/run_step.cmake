# SPDX-License-Identifier: MIT
# What the scripts of the tree's own checks share (the install tests, the conformance kit's
# checks and planted faults, the protocol faults): running a step, which must succeed, the
# generator arguments of a nested configure (GENERATOR, MAKE_PROGRAM), and a scratch copy of the
# sources to plant faults in.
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

# Makes `dir` a fresh copy of the parts ARGN of the sources at `source_dir`, for patches to be
# applied to. The copy lies inside this project's work tree: git must not take it for a part of
# it, or it would apply the patches to the work tree's own files, or to none.
function(make_scratch_copy source_dir dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(part ${ARGN})
    file(COPY ${source_dir}/${part} DESTINATION ${dir})
  endforeach()
  get_filename_component(ceiling ${dir} DIRECTORY)
  set(ENV{GIT_CEILING_DIRECTORIES} ${ceiling})
endfunction()

# SPDX-License-Identifier: MIT
# The demo's answers to command lines it cannot run: each row is the arguments (separated by
# '|') and the start of the message it must print on stderr, with a non-zero status, before
# starting anything.
# Usage: cmake -DDEMO=<velk-demo> -P check_demo_options.cmake
cmake_minimum_required(VERSION 3.25)

set(rows
    "--bogus=velk-demo: unknown option --bogus"
    "--bogus|3=velk-demo: unknown option --bogus"
    "stray=velk-demo: unexpected argument stray"
    "--cpu|2|stray=velk-demo: unexpected argument stray"
    "-=velk-demo: unexpected argument -"
    "--cpu=velk-demo: --cpu needs a value"
    "--seconds|1|--timeline=velk-demo: --timeline needs a value"
    "--domains|9=velk-demo: bad value for --domains: 9"
    "--seconds|fast=velk-demo: bad value for --seconds: fast"
    "--cpu|0|--blocking|0|--yielders|0=velk-demo: no threads to run")
foreach(row ${rows})
  string(REGEX REPLACE "=.*" "" args "${row}")
  string(REGEX REPLACE "^[^=]*=" "" expected "${row}")
  string(REPLACE "|" ";" args "${args}")
  execute_process(COMMAND ${DEMO} ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "velk-demo ${args}: status 0")
  endif()
  string(FIND "${err}" "${expected}" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "velk-demo ${args}: said\n${err}\nnot \"${expected}\"")
  endif()
  if(out MATCHES "velk demo:")
    message(FATAL_ERROR "velk-demo ${args}: started a run")
  endif()
endforeach()
message(STATUS "velk-demo refused each of the wrong command lines with its message")

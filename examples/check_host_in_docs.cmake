# SPDX-License-Identifier: MIT
# docs/embedding.md's quick start is examples/host.c, the program CI builds and runs: its first
# C code block must be that file, byte for byte.
# Usage: cmake -DDOC=<embedding.md> -DHOST=<host.c> -P check_host_in_docs.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${DOC} doc)
file(READ ${HOST} host)
string(FIND "${doc}" "```c\n" open)
if(open LESS 0)
  message(FATAL_ERROR "${DOC} has no C code block")
endif()
math(EXPR open "${open} + 5")
string(SUBSTRING "${doc}" ${open} -1 rest)
string(FIND "${rest}" "```" close)
string(SUBSTRING "${rest}" 0 ${close} block)
if(NOT block STREQUAL host)
  message(FATAL_ERROR "the quick start of ${DOC} is not ${HOST}: copy the file into it again")
endif()

# SPDX-License-Identifier: MIT
# The VELK_TICK_MS warning that docs/embedding.md quotes is the line the library prints: the C
# host runs with the setting the quote shows, and the line it prints must be the quote.
# Usage: cmake -DDOC=<embedding.md> -DHOST=<velk-host> -P check_tick_warning_in_docs.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${DOC} doc)
if(NOT doc MATCHES "\n(velk: VELK_TICK_MS=\"([^\"\n]*)\"[^\n]*)\n")
  message(FATAL_ERROR "${DOC} quotes no warning of VELK_TICK_MS")
endif()
set(quoted "${CMAKE_MATCH_1}")
set(setting "${CMAKE_MATCH_2}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env VELK_TICK_MS=${setting} ${HOST}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HOST} with VELK_TICK_MS=${setting} failed (${status}):\n${out}${err}")
endif()
string(REGEX MATCH "velk: VELK_TICK_MS=[^\n]*" printed "${err}")
if(NOT printed STREQUAL quoted)
  message(FATAL_ERROR "${DOC} quotes\n  ${quoted}\nwhere the program prints\n  ${printed}")
endif()

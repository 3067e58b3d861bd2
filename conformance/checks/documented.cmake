# SPDX-License-Identifier: MIT
# Every case of the kit (KIT --list) is in the table of docs/conformance.md (DOC), and the
# document names no case that the kit does not have.
execute_process(COMMAND ${KIT} --list RESULT_VARIABLE status OUTPUT_VARIABLE listing)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${KIT} --list failed (${status})")
endif()
string(REGEX MATCHALL "(^|\n)[a-z]+\\.[a-z0-9-]+" cases "${listing}")
list(TRANSFORM cases STRIP)
file(READ ${DOC} doc)
string(REGEX MATCHALL "`[a-z]+\\.[a-z0-9]+(-[a-z0-9]+)+`" named "${doc}")
list(TRANSFORM named REPLACE "`" "")
set(undocumented ${cases})
list(REMOVE_ITEM undocumented ${named})
set(unknown ${named})
list(REMOVE_ITEM unknown ${cases})
if(undocumented OR unknown)
  message(FATAL_ERROR "docs/conformance.md is out of step with the kit: cases it lacks: "
                      "${undocumented}; names it has that are no case: ${unknown}")
endif()
list(LENGTH cases n)
message(STATUS "docs/conformance.md names all ${n} cases of the kit")

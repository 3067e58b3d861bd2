# SPDX-License-Identifier: MIT
# Runs the conformance kit of every host in the tree, one after the other (KITS: their paths,
# separated by |), each printing what failed or was skipped and its line of totals. Fails when
# the kit failed on any host.
string(REPLACE "|" ";" kits "${KITS}")
separate_arguments(args UNIX_COMMAND "${ARGS}")
set(failed_on "")
foreach(kit ${kits})
  execute_process(COMMAND ${kit} ${args} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    get_filename_component(name ${kit} NAME)
    list(APPEND failed_on ${name})
  endif()
endforeach()
if(failed_on)
  list(JOIN failed_on ", " failed_on)
  message(FATAL_ERROR "conformance failed: ${failed_on}")
endif()

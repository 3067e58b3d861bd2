# SPDX-License-Identifier: MIT
# Every installed header, each on its own in a file of its own, compiled as C11 (the .h ones)
# and as C++17 with every warning an error, by the compilers HEADER_CC and HEADER_CXX.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

get_filename_component(cc_name ${HEADER_CC} NAME)
set(out ${WORK_DIR}/headers-${cc_name})
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
set(warnings -Wall -Wextra -Werror -pedantic)
file(GLOB headers RELATIVE ${PREFIX}/${INCLUDEDIR}/velk ${PREFIX}/${INCLUDEDIR}/velk/*)
# The typedef keeps a file of macros from being an empty translation unit, which ISO C forbids.
set(checked 0)
foreach(h ${headers})
  string(MAKE_C_IDENTIFIER ${h} stem)
  if(h MATCHES "\\.h$")
    file(WRITE ${out}/${stem}.c "#include <velk/${h}>\ntypedef int header_alone;\n")
    run("<velk/${h}> as C11 (${HEADER_CC})" ${HEADER_CC} -std=c11 ${warnings} -Wstrict-prototypes
        -I${PREFIX}/${INCLUDEDIR} -fsyntax-only ${out}/${stem}.c)
    math(EXPR checked "${checked} + 1")
  endif()
  file(WRITE ${out}/${stem}.cpp "#include <velk/${h}>\ntypedef int header_alone;\n")
  run("<velk/${h}> as C++17 (${HEADER_CXX})" ${HEADER_CXX} -std=c++17 ${warnings}
      -I${PREFIX}/${INCLUDEDIR} -fsyntax-only ${out}/${stem}.cpp)
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked LESS 11)
  message(FATAL_ERROR "only ${checked} compilations of the headers in ${PREFIX}/${INCLUDEDIR}")
endif()
message(STATUS "${checked} compilations of the installed headers, each on its own: clean")

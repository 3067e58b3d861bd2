# SPDX-License-Identifier: MIT
# Every source, header and build file of the tree says its licence on its first line (its
# second, after a #! line), in its language's comment:
#
#   // SPDX-License-Identifier: MIT        C++ (.cpp .cc .hpp)
#   /* SPDX-License-Identifier: MIT */     C and headers (.c .h), linker maps (.map), .h.in,
#                                          Promela models (.pml)
#   # SPDX-License-Identifier: MIT         CMake, shell, Python, Ruby, Makefile, other .in
#
# The files are those git lists in SOURCE_DIR, tracked or new and not ignored, so a file added
# without the line fails here before it is committed. A shell script is any file that starts
# with #!, whatever its name.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

run("git ls-files" ${GIT} -C ${SOURCE_DIR} ls-files --cached --others --exclude-standard)
string(REPLACE "\n" ";" files "${run_output}")

set(cxx_line "// SPDX-License-Identifier: MIT")
set(c_line "/* SPDX-License-Identifier: MIT */")
set(hash_line "# SPDX-License-Identifier: MIT")
# Each kind of file: its name's pattern and its line. The first pattern that matches decides; a
# file that none matches and that starts with #! is a shell script.
set(rules
    c "\\.c$" ${c_line}
    cxx "\\.(cpp|cc|hpp)$" ${cxx_line}
    header "\\.h$" ${c_line}
    cmake "^CMakeLists\\.txt$|\\.cmake$" ${hash_line}
    python "\\.py$" ${hash_line}
    ruby "\\.rb$" ${hash_line}
    map "\\.map$" ${c_line}
    promela "\\.pml$" ${c_line}
    template "\\.h\\.in$" ${c_line}
    template "\\.in$" ${hash_line}
    makefile "^Makefile$|\\.mk$" ${hash_line}
    shell "\\.sh$" ${hash_line})
list(LENGTH rules n_rules)
math(EXPR last_rule "${n_rules} - 1")
set(kinds c cxx header cmake shell python ruby map promela template makefile)
foreach(kind ${kinds})
  set(count_${kind} 0)
endforeach()
set(wrong "")
foreach(f ${files})
  set(path ${SOURCE_DIR}/${f})
  if(f STREQUAL "" OR NOT EXISTS ${path} OR IS_DIRECTORY ${path})
    continue()
  endif()
  get_filename_component(name ${f} NAME)
  file(READ ${path} head LIMIT 512)
  string(REGEX MATCH "^([^\n]*)\n?([^\n]*)" _ "${head}")
  set(first "${CMAKE_MATCH_1}")
  set(second "${CMAKE_MATCH_2}")
  set(kind "")
  foreach(k RANGE 0 ${last_rule} 3)
    math(EXPR p "${k} + 1")
    list(GET rules ${p} pattern)
    if(name MATCHES "${pattern}")
      list(GET rules ${k} kind)
      math(EXPR l "${k} + 2")
      list(GET rules ${l} want)
      break()
    endif()
  endforeach()
  if(kind STREQUAL "" AND first MATCHES "^#!")
    set(kind shell)
    set(want ${hash_line})
  endif()
  if(kind STREQUAL "")
    continue()
  endif()
  math(EXPR count_${kind} "${count_${kind}} + 1")
  set(line "${first}")
  if(first MATCHES "^#!")
    set(line "${second}")
  endif()
  if(NOT line STREQUAL want)
    string(APPEND wrong "\n  ${f}: \"${line}\", not \"${want}\"")
  endif()
endforeach()

if(wrong)
  message(FATAL_ERROR "files without their SPDX line at the head:${wrong}")
endif()
# An empty or partial listing must not pass for a clean tree: every kind is there today.
set(counts "")
foreach(kind ${kinds})
  if(count_${kind} EQUAL 0)
    message(FATAL_ERROR "no ${kind} file found in ${SOURCE_DIR}: is the listing complete?")
  endif()
  string(APPEND counts " ${kind} ${count_${kind}}")
endforeach()
message(STATUS "every file carries its SPDX line:${counts}")

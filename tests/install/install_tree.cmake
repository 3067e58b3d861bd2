# SPDX-License-Identifier: MIT
# cmake --install into a scratch prefix, then what the tree holds: the interface headers, the
# versioned shared objects with their links, the package files, the licence; what it does not
# hold: anything of the test support, file or symbol; and how its two components split it.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

# Only what this test makes: the others that share WORK_DIR may be running.
file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR}/component-runtime ${WORK_DIR}/component-threads
     ${WORK_DIR}/component-development)
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
# Each file is installed by one rule: the install names it once.
string(REGEX MATCHALL "-- (Installing|Up-to-date): [^\n]*/LICENSE\n" licence_lines "${run_output}")
list(LENGTH licence_lines n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "cmake --install installs the licence ${n} times:\n${licence_lines}")
endif()

set(inc ${PREFIX}/${INCLUDEDIR}/velk)
set(lib ${PREFIX}/${LIBDIR})
foreach(f ${inc}/values.h ${inc}/runtime.h ${inc}/threads.h ${inc}/roots.h ${inc}/version.h
          ${inc}/cxx.hpp ${lib}/libvelkrt.so.${VERSION} ${lib}/libvelkthreads.so.${VERSION}
          ${lib}/pkgconfig/velk.pc ${lib}/cmake/velk/velkConfig.cmake
          ${lib}/cmake/velk/velkConfigVersion.cmake ${lib}/cmake/velk/velkTargets.cmake
          ${PREFIX}/${DOCDIR}/LICENSE)
  if(NOT EXISTS ${f} OR IS_SYMLINK ${f})
    message(FATAL_ERROR "cmake --install did not install the file ${f}")
  endif()
endforeach()

# libX.so -> libX.so.MAJOR -> libX.so.MAJOR.MINOR.PATCH, and the SONAME is libX.so.MAJOR.
foreach(name velkrt velkthreads)
  foreach(link_target "lib${name}.so;lib${name}.so.${VERSION_MAJOR}"
                      "lib${name}.so.${VERSION_MAJOR};lib${name}.so.${VERSION}")
    list(GET link_target 0 link)
    list(GET link_target 1 target)
    if(NOT IS_SYMLINK ${lib}/${link})
      message(FATAL_ERROR "${lib}/${link} is not a symbolic link")
    endif()
    file(READ_SYMLINK ${lib}/${link} got)
    if(NOT got STREQUAL target)
      message(FATAL_ERROR "${lib}/${link} points at ${got}, not ${target}")
    endif()
  endforeach()
  run("objdump -p lib${name}.so.${VERSION}" ${OBJDUMP} -p ${lib}/lib${name}.so.${VERSION})
  if(NOT run_output MATCHES "SONAME +lib${name}\\.so\\.${VERSION_MAJOR}\n")
    message(FATAL_ERROR "lib${name}.so.${VERSION} lacks the SONAME lib${name}.so.${VERSION_MAJOR}")
  endif()
endforeach()

file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
set(test_support ${installed})
list(FILTER test_support INCLUDE REGEX "testing")
if(test_support)
  message(FATAL_ERROR "the default install carries test support: ${test_support}")
endif()

file(STRINGS ${inc}/version.h version_line REGEX "define VELK_VERSION_STRING")
if(NOT version_line MATCHES "\"${VERSION}\"")
  message(FATAL_ERROR "<velk/version.h> says ${version_line}, the project is ${VERSION}")
endif()

# Every function that <velk/testing.h> declares is absent from the installed runtime.
file(READ ${SOURCE_DIR}/runtime/velk/testing.h testing_h)
string(REGEX MATCHALL "[a-z_]+ \\**(velk_[a-z_]+)\\(" declarations "${testing_h}")
list(TRANSFORM declarations REPLACE "^.* \\**(velk_[a-z_]+)\\($" "\\1")
list(LENGTH declarations n)
if(n LESS 10)
  message(FATAL_ERROR "found only ${n} declarations in testing.h: ${declarations}")
endif()
run("nm -D libvelkrt.so.${VERSION_MAJOR}" ${NM} -D --defined-only ${lib}/libvelkrt.so.${VERSION_MAJOR})
if(NOT run_output MATCHES " velk_runtime_init\n")
  message(FATAL_ERROR "nm shows no velk_runtime_init in the installed runtime:\n${run_output}")
endif()
foreach(name ${declarations})
  if(run_output MATCHES " ${name}\n")
    message(FATAL_ERROR "the installed runtime exports the test-only ${name}")
  endif()
endforeach()
foreach(name velk_version velk_version_string)
  if(NOT run_output MATCHES " T ${name}\n")
    message(FATAL_ERROR "the installed runtime does not export ${name}")
  endif()
endforeach()

# The components: runtime and threads hold one shared object each, with its SONAME link and
# nothing else, development the rest (the licence with it), and the three together are the
# whole install.
function(installed_files dir out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()
installed_files(${PREFIX} everything)
set(development_files ${everything})
foreach(component_name runtime:velkrt threads:velkthreads)
  string(REPLACE ":" ";" component_name ${component_name})
  list(GET component_name 0 component)
  list(GET component_name 1 name)
  set(${component}_files ${LIBDIR}/lib${name}.so.${VERSION_MAJOR}
                         ${LIBDIR}/lib${name}.so.${VERSION})
  list(SORT ${component}_files)
  list(REMOVE_ITEM development_files ${${component}_files})
endforeach()
if(NOT ${DOCDIR}/LICENSE IN_LIST development_files)
  message(FATAL_ERROR "the install has no ${DOCDIR}/LICENSE")
endif()
foreach(component runtime threads development)
  set(dir ${WORK_DIR}/component-${component})
  run("cmake --install --component ${component}"
      ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${dir} --component ${component})
  installed_files(${dir} got)
  if(NOT got STREQUAL ${component}_files)
    message(FATAL_ERROR "the component ${component} installs\n  ${got}\nnot\n  "
                        "${${component}_files}")
  endif()
endforeach()
list(LENGTH everything files)
message(STATUS "installed into ${PREFIX}: ${files} files, ${n} test-only functions absent, "
               "the components runtime, threads and development split them")

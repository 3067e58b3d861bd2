# SPDX-License-Identifier: MIT
# Run by cpack between the staging install and the making of the packages (CPACK_PRE_BUILD_SCRIPTS,
# with the variables of CPackConfig.cmake, cmake/package.cmake). In each component's staging
# tree it puts what Debian wants of a package and the install rules do not give:
#
#   share/doc/PACKAGE/copyright           the licence, where Debian keeps it (the development
#                                         tree's share/doc/velk/LICENSE moves there)
#   share/doc/PACKAGE/changelog.Debian.gz the packages' changelog (cmake/debian/changelog),
#                                         whose newest entry must be of this version and dated
#                                         as CHANGELOG.md dates its release
#
# strips the shared objects as Debian does, and writes each library package's symbols file from
# its template in cmake/debian/, which must list exactly the symbols the object exports. What
# is missing or disagrees stops the packaging, with what to mend.
cmake_minimum_required(VERSION 3.25)

foreach(tool GZIP DATE DPKG_GENSYMBOLS DPKG_DEB STRIP)
  if(NOT CPACK_VELK_${tool})
    string(TOLOWER ${tool} name)
    string(REPLACE "_" "-" name ${name})
    message(FATAL_ERROR "no ${name} found when velk was configured: the packages need it "
                        "(.ci/install-deps package installs it)")
  endif()
endforeach()

# The release's date, from its section of CHANGELOG.md: "## VERSION (YYYY-MM-DD)". A version
# without one is not released, and has no package.
set(version ${CPACK_PACKAGE_VERSION})
string(REPLACE "." "\\." version_pattern ${version})
file(STRINGS ${CPACK_VELK_CHANGELOG} heading REGEX "^## ${version_pattern}( |$)")
set(iso_date "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
if(NOT heading MATCHES "^## ${version_pattern} \\((${iso_date})\\)$")
  message(FATAL_ERROR "${CPACK_VELK_CHANGELOG} has no dated section of ${version} "
                      "(\"## ${version} (YYYY-MM-DD)\"): a version is packaged once released")
endif()
set(release_date ${CMAKE_MATCH_1})
set(debian_version ${version}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${CPACK_VELK_DEBIAN_CHANGELOG} entry_lines)
list(GET entry_lines 0 entry_heading)
list(FILTER entry_lines INCLUDE REGEX "^ -- ")
list(GET entry_lines 0 entry_trailer)
set(entry_date "")
if(entry_trailer MATCHES "^ -- .+ <.+>  (.+)$")
  execute_process(COMMAND ${CPACK_VELK_DATE} -u -d "${CMAKE_MATCH_1}" +%F
                  OUTPUT_VARIABLE entry_date OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
string(REPLACE "." "\\." debian_version_pattern ${debian_version})
if(NOT entry_heading MATCHES "^velk \\(${debian_version_pattern}\\) "
   OR NOT entry_date STREQUAL release_date)
  message(FATAL_ERROR "the newest entry of ${CPACK_VELK_DEBIAN_CHANGELOG} is not of "
                      "${debian_version}, dated ${release_date} as CHANGELOG.md dates the "
                      "release:\n${entry_heading}\n${entry_trailer}")
endif()

foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(doc ${root}/${CPACK_VELK_DATAROOTDIR}/doc/${package})
  file(MAKE_DIRECTORY ${doc})

  file(REMOVE ${root}/${CPACK_VELK_DOCDIR}/LICENSE)
  file(GLOB left ${root}/${CPACK_VELK_DOCDIR}/*)
  if(NOT left)
    file(REMOVE_RECURSE ${root}/${CPACK_VELK_DOCDIR})
  endif()
  configure_file(${CPACK_VELK_LICENSE} ${doc}/copyright COPYONLY)

  # gzip -n: no name or time stamp in the file, so that two builds give the same package.
  configure_file(${CPACK_VELK_DEBIAN_CHANGELOG} ${doc}/changelog.Debian COPYONLY)
  execute_process(COMMAND ${CPACK_VELK_GZIP} -9nf ${doc}/changelog.Debian RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${doc}/changelog.Debian")
  endif()

  if(NOT DEFINED CPACK_VELK_${upper}_SYMBOLS)
    continue()
  endif()
  file(GLOB objects LIST_DIRECTORIES false ${root}/lib/*.so.*.*.* ${root}/lib/*/*.so.*.*.*)
  list(LENGTH objects n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${package} should hold one shared object, not: ${objects}")
  endif()
  # Debian's strip of a shared library (dh_strip): symbols not needed for relocations, and the
  # compilers' notes.
  execute_process(COMMAND ${CPACK_VELK_STRIP} --remove-section=.comment --remove-section=.note
                          --strip-unneeded ${objects} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${objects}")
  endif()
  # -c4: any symbol exported and not in the template, or in it and not exported, fails.
  file(MAKE_DIRECTORY ${CPACK_VELK_DEBIAN_DIR}/${package})
  execute_process(COMMAND ${CPACK_VELK_DPKG_GENSYMBOLS} -p${package} -v${version} -c4
                          -P${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}
                          -I${CPACK_VELK_${upper}_SYMBOLS} -e${objects}
                          -O${CPACK_VELK_DEBIAN_DIR}/${package}/symbols
                  WORKING_DIRECTORY ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the symbols that ${objects} exports are not those of "
                        "${CPACK_VELK_${upper}_SYMBOLS}: a symbol added since the last release "
                        "goes in with this version (${version}); a symbol gone changes the "
                        "SONAME.\n${out}")
  endif()
endforeach()

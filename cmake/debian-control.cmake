# SPDX-License-Identifier: MIT
# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). cpack gives a package
# that holds a shared library in /usr/lib maintainer scripts that call ldconfig, and has no
# switch to leave them out; Debian has dpkg's ldconfig trigger do that work instead, which the
# library packages declare (cmake/package.cmake). Here each package that got the scripts is
# made again without them: nothing else is in them, and velk's packages have no scripts of
# their own.
cmake_minimum_required(VERSION 3.25)

foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${deb} NAME_WE)
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/velk-control/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/velk-control)
  execute_process(COMMAND ${CPACK_VELK_DPKG_DEB} --raw-extract ${deb} ${tree}
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot take ${deb} apart: ${err}")
  endif()
  set(scripts "")
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} text)
      string(CONCAT ldconfig_only "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|"
                    "[ \t]*ldconfig\n|fi\n|[ \t\n]")
      string(REGEX REPLACE "${ldconfig_only}" "" rest "${text}")
      if(NOT rest STREQUAL "")
        message(FATAL_ERROR "${deb}'s ${script} does more than call ldconfig:\n${text}")
      endif()
      list(APPEND scripts ${tree}/DEBIAN/${script})
    endif()
  endforeach()
  if(scripts)
    file(REMOVE ${scripts})
    execute_process(COMMAND ${CPACK_VELK_DPKG_DEB} --root-owner-group --build ${tree} ${deb}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-deb cannot make ${deb} again:\n${out}")
    endif()
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()

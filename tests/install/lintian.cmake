# SPDX-License-Identifier: MIT
# lintian, Debian's package checker, on the packages that install_packages made: no error and no
# warning, and none of the tags below warning that these packages once had and that were mended
# (the hardening flags, the symbols files, Debian's strip). Its whole output is printed, with
# every tag it knows of (-I: information, --pedantic), so that the rest can be read.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

if(NOT LINTIAN)
  message(FATAL_ERROR "no lintian: the packages cannot be checked (.ci/install-deps test "
                      "installs the Debian package lintian)")
endif()
file(GLOB debs ${WORK_DIR}/package-build/*.deb)
list(LENGTH debs n)
if(n LESS 3)
  message(FATAL_ERROR "install_packages left ${n} packages in ${WORK_DIR}/package-build: ${debs}")
endif()
execute_process(COMMAND ${LINTIAN} --info --display-info --pedantic ${debs}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian --info --display-info --pedantic on ${n} packages:\n${out}${err}")
set(mended hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro
           no-symbols-control-file binary-has-unneeded-section)
# clang cannot fortify the printf family with glibc's headers (they need gcc's
# __builtin_va_arg_pack), and the threads library calls no other function that has a fortified
# form; Debian builds its packages with gcc, which fortifies them.
if(COMPILER_ID MATCHES "Clang")
  list(REMOVE_ITEM mended hardening-no-fortify-functions)
endif()
string(REPLACE "\n" ";" lines "${out}${err}")
set(refused "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[EW]: ")
    string(APPEND refused "\n  ${line}")
  elseif(line MATCHES "^[IP]: [^ ]+ ([a-z-]+)")
    if(CMAKE_MATCH_1 IN_LIST mended)
      string(APPEND refused "\n  ${line}")
    endif()
  endif()
endforeach()
# A status other than 0 with nothing above: lintian itself failed.
if(refused OR NOT status EQUAL 0)
  message(FATAL_ERROR "lintian (status ${status}) refuses the packages:${refused}")
endif()

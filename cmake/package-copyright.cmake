# SPDX-License-Identifier: MIT
# Run by cpack between the staging install and the making of the packages (CPACK_PRE_BUILD_SCRIPTS,
# with the variables of CPackConfig.cmake): in each component's staging tree, the licence that
# the install put in share/doc/velk/LICENSE becomes share/doc/PACKAGE/copyright, where Debian
# keeps a package's licence. A staging tree without the licence stops the packaging: a package
# must not go out without it.
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(licence ${root}/${CPACK_VELK_DOCDIR}/LICENSE)
  if(NOT EXISTS ${licence})
    message(FATAL_ERROR "the staging tree of ${package} has no ${licence}")
  endif()
  file(MAKE_DIRECTORY ${root}/${CPACK_VELK_DATAROOTDIR}/doc/${package})
  file(RENAME ${licence} ${root}/${CPACK_VELK_DATAROOTDIR}/doc/${package}/copyright)
  file(GLOB left ${root}/${CPACK_VELK_DOCDIR}/*)
  if(NOT left)
    file(REMOVE_RECURSE ${root}/${CPACK_VELK_DOCDIR})
  endif()
endforeach()

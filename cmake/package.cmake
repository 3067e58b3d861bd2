# SPDX-License-Identifier: MIT
# Debian packages of the install rules (cmake/install.cmake), one per component, named as
# Debian names a library's packages, after the SONAME of the shared object each one holds:
#
#   libvelkrtMAJOR       (component runtime)      libvelkrt.so.MAJOR, the runtime
#   libvelkthreadsMAJOR  (component threads)      libvelkthreads.so.MAJOR, the threads library
#   libvelk-dev          (component development)  headers, CMake package, pkg-config file, .so
#                                                 links, the conformance kit; depends on both
#                                                 of exactly its own version
#
# Each library package depends on the C and C++ libraries its object needs (dpkg-shlibdeps),
# declares its object to other packages' dpkg-shlibdeps with a symbols file (cmake/debian/) and
# a shlibs file, and has the dynamic linker's cache updated by dpkg's ldconfig trigger. Every
# package has the licence as /usr/share/doc/PACKAGE/copyright and the packages' changelog
# (cmake/debian/changelog, where each release of the packages adds its entry) beside it.
#
# `make package` configures a tree of the libraries alone with the prefix /usr, so that the
# libraries go to Debian's multiarch directory, and with the distribution's build flags
# (dpkg-buildflags, every hardening feature on), and runs cpack in it: those are the packages
# that lintian passes. Any build tree with VELK_INSTALL on packages too (`cpack` in it), with
# the library directory of its own prefix and the flags it was built with.
# cmake/debian-staging.cmake completes each package's tree before cpack makes the package, and
# cmake/debian-control.cmake takes cpack's ldconfig calls out of the packages it made.
#
# Every install rule names one of the three components: a rule in another one (or in none,
# CMake's "Unspecified") would be in no package, so configuring stops instead.
get_cmake_property(VELK_INSTALL_COMPONENTS COMPONENTS)
list(REMOVE_ITEM VELK_INSTALL_COMPONENTS runtime threads development)
if(VELK_INSTALL_COMPONENTS)
  message(FATAL_ERROR "install rules in the components ${VELK_INSTALL_COMPONENTS}: every "
                      "install rule of velk names COMPONENT runtime or threads (the shared "
                      "objects) or COMPONENT development (what building a program needs), the "
                      "three packages")
endif()

# A packager of a distribution sets their own. A tree configured before the field had an
# address keeps the old default in its cache, which no one chose: it gives way to the new one.
set(VELK_PACKAGE_MAINTAINER_DEFAULT "The velk authors <maintainers@velk.example>")
if(VELK_PACKAGE_MAINTAINER STREQUAL "The velk authors")
  set_property(CACHE VELK_PACKAGE_MAINTAINER PROPERTY VALUE ${VELK_PACKAGE_MAINTAINER_DEFAULT})
endif()
set(VELK_PACKAGE_MAINTAINER ${VELK_PACKAGE_MAINTAINER_DEFAULT}
    CACHE STRING "The Maintainer field of the Debian packages, a name and an address")
if(NOT VELK_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "VELK_PACKAGE_MAINTAINER is \"${VELK_PACKAGE_MAINTAINER}\": the packages' "
                      "Maintainer field is a name and an address, \"Name <user@host>\"")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "The velk authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime threads development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Debian's own file names: NAME_VERSION-RELEASE_ARCH.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shared objects are stripped as Debian strips them (cmake/debian-staging.cmake), of their
# debugging information and of the compilers' .comment notes.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# What Debian wants in a package's control archive beside cpack's own files: the symbols file
# (made when the package is staged) and the ldconfig trigger. debian/PACKAGE/ in the build tree.
set(VELK_DEBIAN_DIR ${PROJECT_BINARY_DIR}/package/debian)
file(WRITE ${VELK_DEBIAN_DIR}/triggers "activate-noawait ldconfig\n")

# The two library packages: name, section, dependencies, the symbols file, the trigger.
# Lines of a description stay within 72 columns, well within Debian's 80.
foreach(component_library runtime:velkrt threads:velkthreads)
  string(REPLACE ":" ";" component_library ${component_library})
  list(GET component_library 0 component)
  list(GET component_library 1 library)
  string(TOUPPER ${component} upper)
  set(package lib${library}${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SHLIBDEPS ON)
  # The 0.1.0 packages put both shared objects into one package, libvelk0.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(CPACK_DEBIAN_${upper}_PACKAGE_BREAKS "libvelk0 (<< 0.2.0~)")
    set(CPACK_DEBIAN_${upper}_PACKAGE_REPLACES "libvelk0 (<< 0.2.0~)")
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${VELK_DEBIAN_DIR}/${package}/symbols
                                                  ${VELK_DEBIAN_DIR}/triggers)
  set(CPACK_VELK_${upper}_SYMBOLS ${CMAKE_CURRENT_LIST_DIR}/debian/lib${library}.symbols)
endforeach()
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
       "velk reference runtime (shared library)\n"
       "The velk reference runtime (libvelkrt), which a program links to run\n"
       "managed code in several domains on one heap under a moving collector.\n"
       "The program has it load a threads library, such as libvelkthreads.")
string(CONCAT CPACK_COMPONENT_THREADS_DESCRIPTION
       "velk system-threads library (shared library)\n"
       "The system-threads library of the velk runtime (libvelkthreads), which\n"
       "the runtime loads so that managed code runs preemptive OS threads under\n"
       "one master lock per domain.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime threads)
# libvelk-dev depends on each library package (= VERSION-RELEASE), from the component
# dependencies above.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
       "velk runtime and system-threads library: development files\n"
       "The C headers of the velk reference runtime and of its system-threads\n"
       "library, the CMake package (find_package(velk)), the pkg-config file\n"
       "(velk) and the host conformance kit, for building a program that\n"
       "embeds them.")

# What the staging script needs (cpack hands it the CPACK_ variables of this file).
set(CPACK_VELK_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_VELK_DATAROOTDIR ${CMAKE_INSTALL_DATAROOTDIR})
set(CPACK_VELK_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_VELK_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(CPACK_VELK_DEBIAN_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
set(CPACK_VELK_DEBIAN_DIR ${VELK_DEBIAN_DIR})
set(CPACK_VELK_STRIP ${CMAKE_STRIP})
find_program(VELK_GZIP gzip)
find_program(VELK_DATE date)
find_program(VELK_DPKG_GENSYMBOLS dpkg-gensymbols)
find_program(VELK_DPKG_DEB dpkg-deb)
set(CPACK_VELK_GZIP ${VELK_GZIP})
set(CPACK_VELK_DATE ${VELK_DATE})
set(CPACK_VELK_DPKG_GENSYMBOLS ${VELK_DPKG_GENSYMBOLS})
set(CPACK_VELK_DPKG_DEB ${VELK_DPKG_DEB})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-control.cmake)

include(CPack)

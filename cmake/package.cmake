# SPDX-License-Identifier: MIT
# Debian packages of the install rules (cmake/install.cmake), one per component, named as
# Debian names a library's packages:
#
#   libvelkMAJOR  (component runtime)      the shared objects; depends on the C and C++
#                                          libraries they need (dpkg-shlibdeps), and declares
#                                          them to other packages' dpkg-shlibdeps (shlibs)
#   libvelk-dev   (component development)  headers, CMake package, pkg-config file, .so links;
#                                          depends on the libvelkMAJOR of its own version
#
# `make package` configures a tree of the libraries alone with the prefix /usr, so that the
# libraries go to Debian's multiarch directory, and runs cpack in it; any build tree with
# VELK_INSTALL on packages the same way (`cpack` in it). Each package has the licence as
# /usr/share/doc/PACKAGE/copyright.
#
# Every install rule names one of the two components: a rule in another one (or in none,
# CMake's "Unspecified") would be in no package, so configuring stops instead.
get_cmake_property(VELK_INSTALL_COMPONENTS COMPONENTS)
list(REMOVE_ITEM VELK_INSTALL_COMPONENTS runtime development)
if(VELK_INSTALL_COMPONENTS)
  message(FATAL_ERROR "install rules in the components ${VELK_INSTALL_COMPONENTS}: every "
                      "install rule of velk names COMPONENT runtime (what a program needs to "
                      "run) or COMPONENT development (what building one needs), the two packages")
endif()

set(VELK_PACKAGE_MAINTAINER "The velk authors"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "The velk authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Debian's own file names: NAME_VERSION-RELEASE_ARCH.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian ships libraries stripped (the debugging information goes to -dbgsym packages, which
# these are not).
set(CPACK_STRIP_FILES ON)
# A shlibs file for the packages that link the runtime: only libvelkMAJOR has shared objects.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvelk${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
       "velk runtime and system-threads library\n"
       "The velk reference runtime (libvelkrt), which a program links to run managed code in\n"
       "several domains on one heap, and its system-threads library (libvelkthreads), which the\n"
       "runtime loads so that managed code runs preemptive OS threads under one master lock per\n"
       "domain.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# libvelk-dev depends on libvelkMAJOR (= VERSION-RELEASE), from the component dependency above.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
       "velk runtime and system-threads library: development files\n"
       "The C headers of the velk runtime and of its system-threads library, the CMake package\n"
       "(find_package(velk)) and the pkg-config file (velk) for building a program that embeds\n"
       "them.")

# Debian's place for the licence: each component's LICENSE moves to share/doc/PACKAGE/copyright
# in cpack's staging tree, after the install and before the packages are made.
set(CPACK_VELK_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_VELK_DATAROOTDIR ${CMAKE_INSTALL_DATAROOTDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-copyright.cmake)

include(CPack)

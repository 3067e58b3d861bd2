# SPDX-License-Identifier: MIT
# Install rules. `cmake --install build/default --prefix /opt/velk` gives
#
#   include/velk/     values.h runtime.h threads.h roots.h version.h cxx.hpp
#   lib/              libvelkrt.so.MAJOR and libvelkthreads.so.MAJOR (each a symlink to the
#                     .so.MAJOR.MINOR.PATCH file, with a plain .so symlink for the linker)
#   lib/cmake/velk/   velkConfig.cmake, its version file and the exported targets
#   lib/pkgconfig/    velk.pc
#
# and nothing of the test support: <velk/testing.h> and libvelkrt_testing stay in the build
# tree. The installed tree is relocatable: the package files find the prefix from where they
# themselves are.
#
# A program then uses it with  find_package(velk)  (targets velk::runtime to link, and
# velk::threads, the library to load with velk_load_threads_library) or with  pkg-config velk
# (its variable threads_library is the path of the library to load).
include(CMakePackageConfigHelpers)

install(TARGETS velkrt velkthreads EXPORT velkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(VELK_PUBLIC_HEADERS values.h runtime.h threads.h roots.h cxx.hpp)
list(TRANSFORM VELK_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/runtime/velk/)
install(FILES ${VELK_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/velk/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk)

# The name a host loads the threads library by: the major version's link, so that a program
# built against 0.1.0 also loads 0.1.1.
set(VELK_THREADS_FILE_NAME
    ${CMAKE_SHARED_LIBRARY_PREFIX}velkthreads${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})

# CMake package: lib/cmake/velk/.
set(VELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk)
install(EXPORT velkTargets NAMESPACE velk:: FILE velkTargets.cmake
        DESTINATION ${VELK_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/velkConfig.cmake.in ${PROJECT_BINARY_DIR}/package/velkConfig.cmake
  INSTALL_DESTINATION ${VELK_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
# Before 1.0 a minor release may change the interface; from 1.0 on, the major number says so.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(VELK_COMPATIBILITY SameMinorVersion)
else()
  set(VELK_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/velkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY ${VELK_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/package/velkConfig.cmake
              ${PROJECT_BINARY_DIR}/package/velkConfigVersion.cmake
        DESTINATION ${VELK_INSTALL_CMAKEDIR})

# pkg-config: lib/pkgconfig/velk.pc, with the prefix found from the file's own directory.
set(VELK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${VELK_PKGCONFIG_DIR})
  set(VELK_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH VELK_PC_UP /${VELK_PKGCONFIG_DIR} /)
  string(REGEX REPLACE "/$" "" VELK_PC_UP "${VELK_PC_UP}")
  set(VELK_PC_PREFIX "\${pcfiledir}/${VELK_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/velk.pc.in ${PROJECT_BINARY_DIR}/package/velk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/velk.pc DESTINATION ${VELK_PKGCONFIG_DIR})

# Install rules: the runtime's interface headers, the runtime (libvelkrt.so) and the threads
# library (libvelkthreads.so), a pkg-config file and a CMake package config. The installed tree
# is relocatable: both files find the prefix from where they themselves are.
#
#   cmake --install build/default --prefix /opt/velk
#
# A program then uses it with  find_package(velk)  (targets velk::runtime to link, and
# velk::threads, the library to load with velk_load_threads_library) or with  pkg-config velk
# (its variable threads_library is the path of the library to load).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS velkrt velkthreads LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime/velk/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

set(VELK_RUNTIME_FILE_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}velkrt${CMAKE_SHARED_LIBRARY_SUFFIX})
set(VELK_THREADS_FILE_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}velkthreads${CMAKE_SHARED_LIBRARY_SUFFIX})

# CMake package: lib/cmake/velk/velkConfig.cmake and its version file.
set(VELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/velkConfig.cmake.in ${PROJECT_BINARY_DIR}/package/velkConfig.cmake
  INSTALL_DESTINATION ${VELK_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/velkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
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

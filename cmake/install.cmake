# SPDX-License-Identifier: MIT
# Install rules. `cmake --install build/default --prefix /opt/velk` gives
#
#   include/velk/     values.h runtime.h threads.h roots.h version.h cxx.hpp events.h lockstats.h
#   lib/              libvelkrt.so.MAJOR and libvelkthreads.so.MAJOR (each a symlink to the
#                     .so.MAJOR.MINOR.PATCH file, with a plain .so symlink for the linker)
#   lib/cmake/velk/   velkConfig.cmake, its version file and the exported targets
#   lib/pkgconfig/    velk.pc
#   share/doc/velk/   LICENSE
#
# and nothing of the test support: <velk/testing.h> and libvelkrt_testing stay in the build
# tree. Two components, which the packages follow (cmake/package.cmake):
#
#   runtime       what a program needs when it runs: the versioned shared objects and their
#                 SONAME links, and the licence
#   development   what building one needs: the headers, the unversioned .so links, the CMake
#                 package, the pkg-config file, and the licence
#
# `cmake --install ... --component runtime` installs one of them. Every install rule of the tree
# names one of the two: a rule without one would be in neither package.
#
# A program then uses it with  find_package(velk)  (targets velk::runtime to link, and
# velk::threads, the library to load with velk_load_threads_library) or with  pkg-config velk
# (its variable threads_library is the path of the library to load). The CMake package finds the
# prefix from where it is and may be moved; the pkg-config file names the prefix it was
# installed into, as a plain absolute path.
include(CMakePackageConfigHelpers)

install(TARGETS velkrt velkthreads EXPORT velkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
set(VELK_PUBLIC_HEADERS values.h runtime.h threads.h roots.h cxx.hpp events.h lockstats.h)
list(TRANSFORM VELK_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/runtime/velk/)
install(FILES ${VELK_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/velk/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk COMPONENT development)
# Each package carries the licence (the Debian packages as their copyright file).
foreach(component runtime development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT ${component})
endforeach()

# The name a host loads the threads library by: the major version's link, so that a program
# built against 0.1.0 also loads 0.1.1.
set(VELK_THREADS_FILE_NAME
    ${CMAKE_SHARED_LIBRARY_PREFIX}velkthreads${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})

# CMake package: lib/cmake/velk/. The targets' include directory comes from their
# INSTALL_INTERFACE alone (runtime/CMakeLists.txt, lib/CMakeLists.txt): an INCLUDES DESTINATION
# here would list it a second time.
set(VELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk)
install(EXPORT velkTargets NAMESPACE velk:: FILE velkTargets.cmake
        DESTINATION ${VELK_INSTALL_CMAKEDIR} COMPONENT development)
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
        DESTINATION ${VELK_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: lib/pkgconfig/velk.pc. Its paths end up in programs' flags and run paths, so they
# are plain absolute paths (no ${pcfiledir}/../..), and the prefix is the one of the install, not
# of the configure: the file is completed when it is installed (`cmake --install --prefix`, a
# package's /usr), into a directory of its own for each destination, so that two installs from
# one build tree at once do not share it.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(VELK_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(VELK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(VELK_PC_PREFIX "@VELK_PC_PREFIX@") # left for the install
configure_file(${CMAKE_CURRENT_LIST_DIR}/velk.pc.in ${PROJECT_BINARY_DIR}/package/velk.pc.in @ONLY)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(VELK_PC_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
else()
  set(VELK_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE VELK_PC_PREFIX)
  string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" VELK_PC_PREFIX \"\${VELK_PC_PREFIX}\")
  string(MD5 velk_pc_key \"\$ENV{DESTDIR}\${VELK_PC_PREFIX}\")
  set(velk_pc \"${PROJECT_BINARY_DIR}/package/pkgconfig-\${velk_pc_key}/velk.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/package/velk.pc.in\" \"\${velk_pc}\" @ONLY)
  file(INSTALL DESTINATION \"${VELK_PC_DESTINATION}\" TYPE FILE FILES \"\${velk_pc}\")
" COMPONENT development)

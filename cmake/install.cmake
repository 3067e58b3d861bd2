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
# tree. Three components, which the packages follow (cmake/package.cmake):
#
#   runtime       the runtime's shared object, libvelkrt.so.MAJOR, with its SONAME link
#   threads       the threads library's, libvelkthreads.so.MAJOR, with its SONAME link
#   development   what building a program needs: the headers, the unversioned .so links, the
#                 CMake package, the pkg-config file, and the licence
#
# `cmake --install ... --component runtime` installs one of them. The licence is installed once,
# with the development files: the two components of shared objects hold those alone, and who
# ships one of them without the development files ships the licence beside it, as the Debian
# packages do (each as /usr/share/doc/PACKAGE/copyright). Every install rule of the tree names
# one of the three: a rule without one would be in no package.
#
# A program then uses it with  find_package(velk)  (targets velk::runtime to link, and
# velk::threads, the library to load with velk_load_threads_library) or with  pkg-config velk
# (its variable threads_library is the path of the library to load). Both find the prefix from
# where they are, so that the tree may be moved, or unpacked from the packages anywhere.
include(CMakePackageConfigHelpers)

install(TARGETS velkrt EXPORT velkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(TARGETS velkthreads EXPORT velkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT threads
                NAMELINK_COMPONENT development)
set(VELK_PUBLIC_HEADERS values.h runtime.h threads.h roots.h cxx.hpp events.h lockstats.h)
list(TRANSFORM VELK_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/runtime/velk/)
install(FILES ${VELK_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/velk/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT development)

# The name a host loads the threads library by: the major version's link, so that a program
# built against 0.2.0 also loads 0.2.1.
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

# pkg-config: lib/pkgconfig/velk.pc. Its prefix is derived from where pkg-config finds the file
# (${pcfiledir}, then up to the prefix), as the CMake package derives its own: the same file
# serves an install into any prefix, a tree moved elsewhere, and the packages' files unpacked
# anywhere with dpkg-deb -x. Its paths then carry the steps up (lib/pkgconfig/../../include);
# the compilers and the dynamic linker resolve them as they are. A libdir given as an absolute
# path fixes the file's place, and the prefix is then the one of the install, written into the
# file when it is installed (`cmake --install --prefix`), into a directory of its own for each
# destination, so that two installs from one build tree at once do not share it.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(VELK_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(VELK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(NOT IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  # From PREFIX/LIBDIR/pkgconfig back up to PREFIX.
  file(RELATIVE_PATH VELK_PC_UP /velk-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /velk-prefix)
  string(REGEX REPLACE "/$" "" VELK_PC_UP ${VELK_PC_UP})
  set(VELK_PC_PREFIX "\${pcfiledir}/${VELK_PC_UP}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/velk.pc.in ${PROJECT_BINARY_DIR}/package/velk.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/velk.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
else()
  set(VELK_PC_PREFIX "@VELK_PC_PREFIX@") # left for the install
  configure_file(${CMAKE_CURRENT_LIST_DIR}/velk.pc.in ${PROJECT_BINARY_DIR}/package/velk.pc.in
                 @ONLY)
  install(CODE "
    cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE VELK_PC_PREFIX)
    string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" VELK_PC_PREFIX \"\${VELK_PC_PREFIX}\")
    string(MD5 velk_pc_key \"\$ENV{DESTDIR}\${VELK_PC_PREFIX}\")
    set(velk_pc \"${PROJECT_BINARY_DIR}/package/pkgconfig-\${velk_pc_key}/velk.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/package/velk.pc.in\" \"\${velk_pc}\" @ONLY)
    file(INSTALL DESTINATION \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE FILES \"\${velk_pc}\")
  " COMPONENT development)
endif()

# SPDX-License-Identifier: MIT
# velk without its tests and benchmarks, as a user who wants only the libraries builds it, on a
# machine where CMake finds neither GoogleTest nor Google Benchmark:
#   1. `make install PREFIX=...` builds the libraries alone, without the runtime's testing
#      build, and installs them;
#   2. the tree configured with the standard BUILD_TESTING=OFF alone has no tests;
#   3. a parent project that adds it with add_subdirectory builds the libraries only, without
#      the testing build, keeps its own flags, links velk::runtime and runs the C host against
#      velk::threads; building the program's target alone builds the threads library it loads;
#      the parent's install installs nothing of velk.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(no_test_packages -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                     -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
set(compilers -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})

# What a build of the libraries alone must not have made.
function(check_libraries_only what dir)
  file(GLOB_RECURSE testing LIST_DIRECTORIES false ${dir}/*velkrt_testing*)
  if(testing)
    message(FATAL_ERROR "${what} built the runtime's testing build: ${testing}")
  endif()
  foreach(sub tests bench examples)
    if(EXISTS ${dir}/${sub})
      message(FATAL_ERROR "${what} has ${sub}: ${dir}/${sub}")
    endif()
  endforeach()
endfunction()

# 1. make install, with a build tree and a prefix of its own.
set(make_build ${WORK_DIR}/make-install-build)
set(make_prefix ${WORK_DIR}/make-install-prefix)
file(REMOVE_RECURSE ${make_build} ${make_prefix})
list(JOIN no_test_packages " " make_cmake_args)
# The make that runs these tests may have left its jobserver in the environment.
run("make install" ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
    ${MAKE} -C ${SOURCE_DIR} install PRESET=${MAKE_PRESET} LIBRARIES_DIR=${make_build}
    PREFIX=${make_prefix}
    "CMAKE_ARGS=${make_cmake_args} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}")
check_libraries_only("make install" ${make_build})
foreach(f ${INCLUDEDIR}/velk/runtime.h ${LIBDIR}/libvelkrt.so.${VERSION}
          ${LIBDIR}/libvelkthreads.so.${VERSION} ${LIBDIR}/pkgconfig/velk.pc
          ${LIBDIR}/cmake/velk/velkConfig.cmake ${DOCDIR}/LICENSE)
  if(NOT EXISTS ${make_prefix}/${f})
    message(FATAL_ERROR "make install did not install ${f} into ${make_prefix}")
  endif()
endforeach()

# 2. BUILD_TESTING=OFF, and nothing else, turns the tests off at top level.
set(no_testing ${WORK_DIR}/build-testing-off)
file(REMOVE_RECURSE ${no_testing})
run("configuring the tree with BUILD_TESTING=OFF"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${no_testing} ${generator_args} ${no_test_packages}
    ${compilers} -DBUILD_TESTING=OFF -DVELK_BUILD_BENCHMARKS=OFF -DVELK_BUILD_EXAMPLES=OFF)
if(NOT run_output MATCHES "velk [0-9.]+: tests OFF," OR EXISTS ${no_testing}/tests)
  message(FATAL_ERROR "BUILD_TESTING=OFF left the tests on:\n${run_output}")
endif()

# 3. A parent project.
set(parent ${WORK_DIR}/parent)
file(REMOVE_RECURSE ${parent} ${WORK_DIR}/parent-prefix)
run("configuring a parent project"
    ${CMAKE_COMMAND} -S ${SUBPROJECT_DIR} -B ${parent} ${generator_args} ${no_test_packages}
    -DVELK_SOURCE_DIR=${SOURCE_DIR} -DVELK_HOST_SOURCE=${HOST_SOURCE} -DVELK_WERROR=ON
    -DCMAKE_BUILD_TYPE=Release ${compilers})
run("building the parent's program alone" ${CMAKE_COMMAND} --build ${parent} --target parent_host)
check_libraries_only("the parent's build of velk" ${parent}/velk)
run_program("the parent's C host" ${parent}/parent_host "${host_ok}")
run("building the parent project" ${CMAKE_COMMAND} --build ${parent})
run("installing the parent project"
    ${CMAKE_COMMAND} --install ${parent} --prefix ${WORK_DIR}/parent-prefix)
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${WORK_DIR}/parent-prefix/*)
if(installed)
  message(FATAL_ERROR "the parent's install installed velk's files: ${installed}")
endif()

# SPDX-License-Identifier: MIT
# velk without its tests and benchmarks, as a user who wants only the libraries builds it:
#   1. the tree configured on its own with VELK_BUILD_TESTS and VELK_BUILD_BENCHMARKS off looks
#      for neither GoogleTest nor Google Benchmark;
#   2. a parent project that adds it with add_subdirectory builds the libraries only, keeps its
#      own flags, links velk::runtime and runs the C host against velk::threads.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(no_test_packages -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                     -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

set(alone ${WORK_DIR}/library-only)
file(REMOVE_RECURSE ${alone})
run("configuring the tree with tests and benchmarks off"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${alone} ${generator_args} ${no_test_packages}
    -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCHMARKS=OFF
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})

set(parent ${WORK_DIR}/parent)
file(REMOVE_RECURSE ${parent})
run("configuring a parent project"
    ${CMAKE_COMMAND} -S ${SUBPROJECT_DIR} -B ${parent} ${generator_args} ${no_test_packages}
    -DVELK_SOURCE_DIR=${SOURCE_DIR} -DVELK_HOST_SOURCE=${HOST_SOURCE} -DVELK_WERROR=ON
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run("building the parent project" ${CMAKE_COMMAND} --build ${parent})
if(EXISTS ${parent}/velk/tests OR EXISTS ${parent}/velk/bench OR EXISTS ${parent}/velk/examples)
  message(FATAL_ERROR "the parent's build of velk has tests, benchmarks or examples")
endif()
run_program("the parent's C host" ${parent}/parent_host "${host_ok}")

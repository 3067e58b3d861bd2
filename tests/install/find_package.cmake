# SPDX-License-Identifier: MIT
# The C host and the C++ consumer built against the installed tree with find_package(velk), and
# the run path the package gives them plain.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(build ${WORK_DIR}/find-package)
file(REMOVE_RECURSE ${build})
run("configuring with find_package"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} ${generator_args}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DVELK_HOST_SOURCE=${HOST_SOURCE} -DVELK_EXPECTED_PREFIX=${PREFIX})
run("building with find_package" ${CMAKE_COMMAND} --build ${build})
check_run_path("the C host built with find_package" ${build}/velk_host)
run_program("the C host built with find_package" ${build}/velk_host "${host_ok}")
run_program("the C++ consumer built with find_package" ${build}/velk_consumer "${consumer_ok}")

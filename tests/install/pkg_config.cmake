# SPDX-License-Identifier: MIT
# The C host and the C++ consumer compiled with pkg-config's flags, looking at the installed
# tree only, and run through the rpath that the flags' libdir gives.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
foreach(q cflags libs)
  run("pkg-config --${q} velk" ${PKG_CONFIG} --${q} velk)
  string(STRIP "${run_output}" ${q})
  separate_arguments(${q} UNIX_COMMAND "${${q}}")
endforeach()
foreach(v threads_library libdir)
  run("pkg-config --variable=${v} velk" ${PKG_CONFIG} --variable=${v} velk)
  string(STRIP "${run_output}" ${v})
endforeach()
if(NOT EXISTS ${threads_library})
  message(FATAL_ERROR "pkg-config's threads_library names no file: ${threads_library}")
endif()

set(out ${WORK_DIR}/pkg-config)
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
set(define "-DVELK_THREADS_LIBRARY_PATH=\"${threads_library}\"")
run("compiling the C host with pkg-config"
    ${CC} -std=c11 -Wall -Wextra -Werror ${flags} ${cflags} ${define} ${HOST_SOURCE}
    -o ${out}/velk_host ${libs} -lpthread -Wl,-rpath,${libdir})
run("compiling the C++ consumer with pkg-config"
    ${CXX} -std=c++17 -Wall -Wextra -Werror ${flags} ${cflags} ${define}
    ${CONSUMER_DIR}/main.cpp -o ${out}/velk_consumer ${libs} -Wl,-rpath,${libdir})
run_program("the C host built with pkg-config" ${out}/velk_host "${host_ok}")
run_program("the C++ consumer built with pkg-config" ${out}/velk_consumer "${consumer_ok}")

# SPDX-License-Identifier: MIT
# The C host and the C++ consumer compiled with pkg-config's flags, looking at the installed
# tree only, and run through the rpath that the flags' libdir gives. Every path pkg-config gives
# is plain (it reaches the programs' flags and their RUNPATH as it is), and the include
# directory is given once.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
foreach(q cflags libs)
  run("pkg-config --${q} velk" ${PKG_CONFIG} --${q} velk)
  string(STRIP "${run_output}" ${q})
  separate_arguments(${q} UNIX_COMMAND "${${q}}")
endforeach()
foreach(v threads_library libdir includedir prefix)
  run("pkg-config --variable=${v} velk" ${PKG_CONFIG} --variable=${v} velk)
  string(STRIP "${run_output}" ${v})
  check_plain_path("pkg-config's ${v}" "${${v}}")
endforeach()
if(NOT prefix STREQUAL PREFIX)
  message(FATAL_ERROR "pkg-config's prefix is ${prefix}, the install's ${PREFIX}")
endif()
foreach(flag ${cflags} ${libs})
  if(flag MATCHES "^-[IL](.*)")
    check_plain_path("the pkg-config flag ${flag}" "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(includes ${cflags})
list(FILTER includes INCLUDE REGEX "^-I")
if(NOT includes STREQUAL "-I${includedir}")
  message(FATAL_ERROR "pkg-config --cflags velk gives ${cflags}, not -I${includedir} once")
endif()
if(NOT EXISTS ${threads_library})
  message(FATAL_ERROR "pkg-config's threads_library names no file: ${threads_library}")
endif()

set(out ${WORK_DIR}/pkg-config)
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
set(define "-DVELK_THREADS_LIBRARY_PATH=\"${threads_library}\"")
run("compiling the C host with pkg-config"
    ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror ${flags} ${cflags} ${define} ${HOST_SOURCE}
    -o ${out}/velk_host ${libs} -lpthread -Wl,-rpath,${libdir})
run("compiling the C++ consumer with pkg-config"
    ${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror ${flags} ${cflags} ${define}
    ${CONSUMER_DIR}/main.cpp -o ${out}/velk_consumer ${libs} -Wl,-rpath,${libdir})
check_run_path("the C host built with pkg-config" ${out}/velk_host)
run_program("the C host built with pkg-config" ${out}/velk_host "${host_ok}")
run_program("the C++ consumer built with pkg-config" ${out}/velk_consumer "${consumer_ok}")

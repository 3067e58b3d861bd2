# SPDX-License-Identifier: MIT
# The C host and the C++ consumer compiled with pkg-config's flags, looking at the installed
# tree only, and run through the rpath that the flags' libdir gives. Every path pkg-config gives
# leads into the installed tree, from where the file lies, and is clean otherwise (it reaches
# the programs' flags and their RUNPATH as it is); the include directory is given once.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
foreach(q cflags libs)
  run("pkg-config --${q} velk" ${PKG_CONFIG} --${q} velk)
  string(STRIP "${run_output}" ${q})
  separate_arguments(${q} UNIX_COMMAND "${${q}}")
endforeach()
foreach(v_want "threads_library;${PREFIX}/${LIBDIR}/libvelkthreads.so.${VERSION_MAJOR}"
               "libdir;${PREFIX}/${LIBDIR}" "includedir;${PREFIX}/${INCLUDEDIR}"
               "prefix;${PREFIX}")
  list(GET v_want 0 v)
  list(GET v_want 1 want)
  run("pkg-config --variable=${v} velk" ${PKG_CONFIG} --variable=${v} velk)
  string(STRIP "${run_output}" ${v})
  check_path_to("pkg-config's ${v}" "${${v}}" "${want}")
endforeach()
foreach(flag ${cflags} ${libs})
  if(flag MATCHES "^-I(.*)")
    check_path_to("the pkg-config flag ${flag}" "${CMAKE_MATCH_1}" "${PREFIX}/${INCLUDEDIR}")
  elseif(flag MATCHES "^-L(.*)")
    check_path_to("the pkg-config flag ${flag}" "${CMAKE_MATCH_1}" "${PREFIX}/${LIBDIR}")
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
check_run_path("the C host built with pkg-config" ${out}/velk_host ${PREFIX}/${LIBDIR})
run_program("the C host built with pkg-config" ${out}/velk_host "${host_ok}")
run_program("the C++ consumer built with pkg-config" ${out}/velk_consumer "${consumer_ok}")

# The install test (see CMakeLists.txt beside this file). Every step must succeed; the first
# that fails ends the test with its output.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The consumer prints this line when it has done its work.
function(run_consumer what exe)
  run("${what}" ${exe})
  if(NOT run_output MATCHES "velk consumer: ok")
    message(FATAL_ERROR "${what} did not report success:\n${run_output}")
  endif()
  message(STATUS "${what}: ${run_output}")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f ${INCLUDEDIR}/velk/values.h ${INCLUDEDIR}/velk/runtime.h ${INCLUDEDIR}/velk/threads.h
          ${INCLUDEDIR}/velk/testing.h ${INCLUDEDIR}/velk/cxx.hpp
          ${LIBDIR}/libvelkrt.so ${LIBDIR}/libvelkthreads.so ${LIBDIR}/pkgconfig/velk.pc
          ${LIBDIR}/cmake/velk/velkConfig.cmake ${LIBDIR}/cmake/velk/velkConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "cmake --install did not install ${f}")
  endif()
endforeach()

# 1. find_package.
set(build ${WORK_DIR}/with-find-package)
set(generator_args -G ${GENERATOR})
if(MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run("configuring the consumer with find_package"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} ${generator_args}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run("building the consumer with find_package" ${CMAKE_COMMAND} --build ${build})
run_consumer("the consumer built with find_package" ${build}/velk_consumer)

# 2. pkg-config, looking at the installed tree only.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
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
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(exe ${WORK_DIR}/with-pkg-config/velk_consumer)
file(MAKE_DIRECTORY ${WORK_DIR}/with-pkg-config)
run("building the consumer with pkg-config"
    ${CXX} -std=c++20 -Wall -Wextra -Werror ${flags} ${cflags}
    "-DVELK_THREADS_LIBRARY_PATH=\"${threads_library}\"" ${CONSUMER_DIR}/main.cpp -o ${exe}
    ${libs} -Wl,-rpath,${libdir})
run_consumer("the consumer built with pkg-config" ${exe})

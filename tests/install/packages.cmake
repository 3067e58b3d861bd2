# SPDX-License-Identifier: MIT
# `make package` in a scratch tree, then its two .deb files as a distribution gets them: their
# names, fields and contents; then both unpacked with dpkg-deb -x into a root of their own, and
# the C host and the C++ consumer built against that root with find_package, and run.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(build ${WORK_DIR}/package-build)
set(root ${WORK_DIR}/package-root)
file(REMOVE_RECURSE ${build} ${root} ${WORK_DIR}/package-alone)
file(MAKE_DIRECTORY ${root} ${WORK_DIR}/package-alone)
# The make that runs these tests may have left its jobserver in the environment.
run("make package" ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
    ${MAKE} -C ${SOURCE_DIR} package PRESET=${MAKE_PRESET} PACKAGE_DIR=${build}
    "CMAKE_ARGS=-DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}")

run("dpkg --print-architecture" dpkg --print-architecture)
string(STRIP "${run_output}" arch)
set(release 1)
set(runtime libvelk${VERSION_MAJOR})
set(development libvelk-dev)
file(GLOB debs RELATIVE ${build} ${build}/*.deb)
list(SORT debs)
set(expected ${development}_${VERSION}-${release}_${arch}.deb
             ${runtime}_${VERSION}-${release}_${arch}.deb)
if(NOT debs STREQUAL expected)
  message(FATAL_ERROR "make package wrote ${debs}, not ${expected}")
endif()

# The control fields: names, version, sections, and the dependencies: the runtime on the C and
# C++ libraries (from dpkg-shlibdeps), the development package on the runtime of its version.
function(field package name out)
  run("dpkg-deb -f ${package} ${name}" ${DPKG_DEB} -f
      ${build}/${package}_${VERSION}-${release}_${arch}.deb ${name})
  string(STRIP "${run_output}" value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
foreach(package_section "${runtime};libs" "${development};libdevel")
  list(GET package_section 0 package)
  list(GET package_section 1 section)
  foreach(name_value "Package;${package}" "Version;${VERSION}-${release}"
                     "Architecture;${arch}" "Section;${section}")
    list(GET name_value 0 name)
    list(GET name_value 1 want)
    field(${package} ${name} got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "${package}'s ${name} is \"${got}\", not \"${want}\"")
    endif()
  endforeach()
endforeach()
field(${runtime} Depends depends)
foreach(dependency libc6 libstdc\\+\\+6)
  if(NOT depends MATCHES "(^|, )${dependency} \\(>= [^)]+\\)")
    message(FATAL_ERROR "${runtime} does not depend on ${dependency}: Depends: ${depends}")
  endif()
endforeach()
field(${development} Depends depends)
if(NOT depends STREQUAL "${runtime} (= ${VERSION}-${release})")
  message(FATAL_ERROR "${development} depends on \"${depends}\", not on ${runtime} (= "
                      "${VERSION}-${release}) alone")
endif()
# Programs that link the runtime get their dependency on it from the runtime's shlibs file.
run("dpkg-deb -I ${runtime} shlibs" ${DPKG_DEB} -I
    ${build}/${runtime}_${VERSION}-${release}_${arch}.deb shlibs)
foreach(name velkrt velkthreads)
  if(NOT run_output MATCHES "(^|\n)lib${name} ${VERSION_MAJOR} ${runtime} \\(>= ${VERSION}-")
    message(FATAL_ERROR "${runtime}'s shlibs file does not name lib${name}:\n${run_output}")
  endif()
endforeach()

# The contents, each package unpacked alone: what each holds, and the licence in each.
file(READ ${SOURCE_DIR}/LICENSE licence)
foreach(package ${runtime} ${development})
  set(alone ${WORK_DIR}/package-alone/${package})
  run("dpkg-deb -x ${package}" ${DPKG_DEB} -x
      ${build}/${package}_${VERSION}-${release}_${arch}.deb ${alone})
  file(GLOB_RECURSE ${package}_files LIST_DIRECTORIES false RELATIVE ${alone} ${alone}/*)
  set(copyright ${alone}/usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "${package} has no /usr/share/doc/${package}/copyright")
  endif()
  file(READ ${copyright} got)
  if(NOT got STREQUAL licence)
    message(FATAL_ERROR "${package}'s copyright file is not the licence")
  endif()
endforeach()
set(runtime_only ${${runtime}_files})
list(FILTER runtime_only EXCLUDE REGEX
     "^usr/lib/([^/]+/)?libvelk(rt|threads)\\.so\\.${VERSION_MAJOR}(\\.[0-9]+\\.[0-9]+)?$")
list(REMOVE_ITEM runtime_only usr/share/doc/${runtime}/copyright)
list(LENGTH ${runtime}_files n)
if(runtime_only OR NOT n EQUAL 5)
  message(FATAL_ERROR "${runtime} holds ${${runtime}_files}, not the four shared objects and "
                      "links and the licence alone")
endif()
foreach(want "usr/include/velk/runtime\\.h" "usr/include/velk/version\\.h"
             "usr/lib/([^/]+/)?libvelkrt\\.so" "usr/lib/([^/]+/)?libvelkthreads\\.so"
             "usr/lib/([^/]+/)?cmake/velk/velkConfig\\.cmake"
             "usr/lib/([^/]+/)?pkgconfig/velk\\.pc")
  set(found ${${development}_files})
  list(FILTER found INCLUDE REGEX "^${want}$")
  if(NOT found)
    message(FATAL_ERROR "${development} has no ${want}: ${${development}_files}")
  endif()
endforeach()
# dpkg refuses a file that two packages hold.
foreach(f ${${runtime}_files})
  if(f IN_LIST ${development}_files)
    message(FATAL_ERROR "${runtime} and ${development} both hold ${f}")
  endif()
endforeach()

# Both unpacked into one root: the pkg-config file names /usr, where the packages install.
foreach(package ${runtime} ${development})
  run("dpkg-deb -x ${package} into the root" ${DPKG_DEB} -x
      ${build}/${package}_${VERSION}-${release}_${arch}.deb ${root})
endforeach()
file(GLOB_RECURSE pc ${root}/velk.pc)
get_filename_component(libdir ${pc} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)
file(RELATIVE_PATH libdir ${root} ${libdir})
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${root}/${libdir}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
foreach(v_want "prefix;/usr" "libdir;/${libdir}" "includedir;/usr/include"
               "threads_library;/${libdir}/libvelkthreads.so.${VERSION_MAJOR}")
  list(GET v_want 0 v)
  list(GET v_want 1 want)
  run("pkg-config --variable=${v} velk" ${PKG_CONFIG} --variable=${v} velk)
  string(STRIP "${run_output}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "the package's pkg-config file gives ${v} ${got}, not ${want}")
  endif()
endforeach()

# The two programs, built with find_package pointed at the root, and run from it.
set(consumer ${WORK_DIR}/package-consumer)
file(REMOVE_RECURSE ${consumer})
run("configuring against the unpacked packages"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer} ${generator_args}
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    -DVELK_HOST_SOURCE=${HOST_SOURCE} -DVELK_EXPECTED_PREFIX=${root}/usr)
run("building against the unpacked packages" ${CMAKE_COMMAND} --build ${consumer})
check_run_path("the C host built against the packages" ${consumer}/velk_host)
run_program("the C host built against the packages" ${consumer}/velk_host "${host_ok}")
run_program("the C++ consumer built against the packages" ${consumer}/velk_consumer
            "${consumer_ok}")

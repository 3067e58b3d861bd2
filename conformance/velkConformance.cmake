# SPDX-License-Identifier: MIT
# The conformance kit's build entry point, installed beside the kit's sources:
#
#   velk_add_conformance_kit(<target>
#                            ADAPTER <source>...          the host's adapter (C or C++)
#                            RUNTIME <library>...         the host's runtime, linked by the kit
#                            [THREADS_LIBRARY <path>])    the library the kit loads by default
#
# makes the executable <target>: the kit's cases and driver, the adapter, linked with the
# runtime. VELK_CONFORMANCE_INCLUDE_DIR must name the directory that holds <velk/host_adapter.h>
# (velkConformanceConfig.cmake sets it); the runtime's own include directories must give the
# kit <velk/runtime.h>, <velk/threads.h>, <velk/values.h> and <velk/roots.h>. Without
# THREADS_LIBRARY the kit needs --library PATH when it runs.
include_guard(GLOBAL)
find_package(Threads REQUIRED)

function(velk_add_conformance_kit target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "THREADS_LIBRARY" "ADAPTER;RUNTIME")
  if(NOT arg_ADAPTER OR NOT arg_RUNTIME OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: velk_add_conformance_kit(<target> ADAPTER <source>... "
                        "RUNTIME <library>... [THREADS_LIBRARY <path>])")
  endif()
  if(NOT VELK_CONFORMANCE_INCLUDE_DIR)
    message(FATAL_ERROR "velk_add_conformance_kit: VELK_CONFORMANCE_INCLUDE_DIR is not set "
                        "(find_package(velkConformance) sets it)")
  endif()
  file(GLOB kit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kit/*.cpp)
  add_executable(${target} ${kit_sources} ${arg_ADAPTER})
  target_include_directories(${target} PRIVATE ${VELK_CONFORMANCE_INCLUDE_DIR})
  target_compile_features(${target} PRIVATE cxx_std_17)
  target_link_libraries(${target} PRIVATE ${arg_RUNTIME} Threads::Threads ${CMAKE_DL_LIBS})
  # A runtime linked into the executable itself is found by the loaded library there.
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  if(arg_THREADS_LIBRARY)
    target_compile_definitions(${target} PRIVATE
                               "VELK_THREADS_LIBRARY_PATH=\"${arg_THREADS_LIBRARY}\"")
  endif()
endfunction()

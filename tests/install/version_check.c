/* SPDX-License-Identifier: MIT */
/* The versions a program sees: the one it was built against (<velk/version.h>) and the one of
 * the runtime it runs with (velk_version, velk_version_string), which must agree here, where it
 * is built and run against the same tree. Given a path, it then starts the runtime and loads the
 * threads library there, which the runtime refuses unless it is of the runtime's major version.
 */
#include <stdio.h>
#include <string.h>

#include <velk/runtime.h>
#include <velk/version.h>

int main(int argc, char **argv) {
  printf("velk version: built against %s (%d), running %s (%lu)\n", VELK_VERSION_STRING,
         VELK_VERSION, velk_version_string(), velk_version());
  fflush(stdout);
  if (velk_version() != (unsigned long)VELK_VERSION ||
      strcmp(velk_version_string(), VELK_VERSION_STRING) != 0)
    return 1;
  if (argc > 1) {
    velk_runtime_init(NULL);
    velk_load_threads_library(argv[1]);
    printf("velk version: loaded %s\n", argv[1]);
  }
  return 0;
}

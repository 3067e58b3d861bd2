// SPDX-License-Identifier: MIT
// The version of this build of the runtime, for a program that asks which one it runs with:
// <velk/version.h> gives the version it was built against, which the shared object it finds
// at run time may differ from (a newer minor or patch release of the same major version).
#include "velk/version.h"
#include "velk/runtime.h"

extern "C" {

unsigned long velk_version(void) {
  return VELK_VERSION;
}

const char *velk_version_string(void) {
  return VELK_VERSION_STRING;
}

} // extern "C"

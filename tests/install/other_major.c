/* SPDX-License-Identifier: MIT */
/* A threads library of another major version, as a later release could be: it defines
 * velk_thread_initialize and has a constructor, which must not run when the runtime refuses it.
 * Built with NEEDS_A_LATER_RUNTIME, it also needs a function that this runtime does not have, so
 * that loading it would fail on that symbol before its version could be told. */
#include <stdio.h>

#include <velk/values.h>

#ifdef NEEDS_A_LATER_RUNTIME
void velk_function_of_a_later_runtime(void);
#endif

__attribute__((constructor)) static void announce(void) {
  fputs("velk test: the constructor of a refused threads library ran\n", stderr);
  fflush(stderr);
}

value velk_thread_initialize(value unit) {
#ifdef NEEDS_A_LATER_RUNTIME
  velk_function_of_a_later_runtime();
#endif
  return unit;
}

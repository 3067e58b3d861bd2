/* SPDX-License-Identifier: MIT */
/* One thread of domain 0, with the threads library loaded and initialized and nobody else
 * waiting, enters and leaves a blocking section N times: the workload whose instructions
 * handover_instructions.sh counts under callgrind. The round trips are in one function of their
 * own, round_trips, so that the count can be limited to it (--toggle-collect); a first batch,
 * before it, has bound every symbol and touched every line the round trips use.
 *
 * Usage: velk_handover_instructions [N]   (N round trips, 1000 by default) */
#include <stdio.h>
#include <stdlib.h>

#include <velk/runtime.h>

__attribute__((noinline)) void round_trips(long n) {
  for (long i = 0; i < n; ++i) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
}

int main(int argc, char **argv) {
  long n = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
  if (n <= 0) {
    fprintf(stderr, "usage: %s [N > 0]\n", argv[0]);
    return 2;
  }
  velk_runtime_init(NULL);
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  velk_find_primitive("velk_thread_initialize")(Val_unit);
  for (int i = 0; i < 1000; ++i) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
  round_trips(n);
  printf("%ld round trips\n", n);
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* The conformance kit's adapter for the reference runtime (libvelkrt), as installed: the worked
 * example of docs/conformance.md.
 *
 * Every answer here is something <velk/runtime.h> does not say and the reference runtime's own
 * documentation (docs/runtime.md) does: it runs up to velk_params->max_domains domains (16 by
 * default), forks while domain 0 runs alone, has a backup thread per domain, moves every live
 * block at every collection, runs managed signal handlers installed with
 * velk_install_signal_handler at its safepoints, has a collector stress mode (VELK_GC_STRESS=1:
 * a full collection before every allocation, read by velk_runtime_init) and channels. Its
 * counters of live resources belong to its testing build (<velk/testing.h>), which is not
 * installed: this adapter says it cannot count. */
#define _POSIX_C_SOURCE 200809L /* setenv */
#include <signal.h>
#include <stdlib.h>

#include <velk/host_adapter.h>
#include <velk/runtime.h>

void velk_host_describe(struct velk_host_info *info) {
  info->name = "reference";
  /* Its parameters hold their defaults until velk_runtime_init, which gets none here. */
  info->max_domains = (int)velk_params->max_domains;
  info->can_fork = 1;
  info->has_backup_thread = 1;
  info->moving_collector = 1;
  info->counts_resources = 0;
  info->delivers_signals = 1;
  info->has_stress_mode = 1;
  info->has_channels = 1;
}

void velk_host_stress(void) {
  setenv("VELK_GC_STRESS", "1", 1);
}

void velk_host_start(const char *threads_library_path) {
  velk_runtime_init(NULL);
  velk_load_threads_library(threads_library_path);
}

/* Nothing to give back: the process ends, and the runtime with it. */
void velk_host_end(void) {}

void velk_host_collect(void) {
  velk_gc_collect();
}

void velk_host_count_resources(struct velk_host_resources *out) {
  out->native_blocks = out->stacks = out->signal_stacks = out->profiler_states = -1;
}

int velk_host_install_signal_handler(value handler) {
  velk_install_signal_handler(SIGUSR1, handler);
  return SIGUSR1;
}

struct channel *velk_host_open_channel(int fd) {
  return velk_open_channel(fd);
}

void velk_host_close_channel(struct channel *channel) {
  velk_close_channel(channel);
}

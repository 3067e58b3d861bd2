/* SPDX-License-Identifier: MIT */
/* The conformance kit's adapter for the minimal host: one domain, no backup thread, a
 * non-moving collector, no channels; it forks, counts what it hands out, delivers signals and
 * has a stress mode that collects at every safepoint. */
#include <signal.h>
#include <stddef.h>

#include <velk/runtime.h>

#include "velk_minimal.h"

void velk_host_describe(struct velk_host_info *info) {
  info->name = "minimal";
  info->max_domains = 1;
  info->can_fork = 1;
  info->has_backup_thread = 0;
  info->moving_collector = 0;
  info->counts_resources = 1;
  info->delivers_signals = 1;
  info->has_stress_mode = 1;
  info->has_channels = 0;
}

void velk_host_stress(void) {
  velk_minimal_stress();
}

void velk_host_start(const char *threads_library_path) {
  velk_runtime_init(NULL);
  velk_load_threads_library(threads_library_path);
}

void velk_host_end(void) {}

void velk_host_collect(void) {
  velk_gc_collect();
}

void velk_host_count_resources(struct velk_host_resources *out) {
  velk_minimal_count_resources(out);
}

int velk_host_install_signal_handler(value handler) {
  velk_install_signal_handler(SIGUSR1, handler);
  return SIGUSR1;
}

struct channel *velk_host_open_channel(int fd) {
  (void)fd;
  return NULL;
}

void velk_host_close_channel(struct channel *channel) {
  (void)channel;
}

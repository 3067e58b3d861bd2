/* SPDX-License-Identifier: MIT */
/* The host adapter of the conformance kit: what a host gives the kit beyond <velk/runtime.h>.
 *
 * The kit checks the threads library end to end on a host. Everything it does goes through
 * <velk/runtime.h>, <velk/threads.h>, <velk/values.h> and <velk/roots.h>, except what that
 * interface leaves to each host: how the host starts and ends, how to force a full collection,
 * how many domains it runs, whether it can fork, whether it can count its live resources, how a
 * signal reaches managed code, whether it has a mode that collects at every allocation, whether it
 * has channels. A host implements the functions below in one C or C++ file and
 * builds the kit with it (velk_add_conformance_kit, docs/conformance.md). Each capability that
 * velk_host_describe reports absent makes the kit skip the cases that need it, by name.
 *
 * Threads: velk_host_describe is called by the kit's driver, a process that never starts the
 * host, and again in each case's own process before velk_host_start, which comes next, once.
 * velk_host_collect is called by any thread that runs managed code in domain 0 (it holds the
 * domain): the domain's own thread, a thread of the library, a registered native thread.
 * velk_host_stress is called before velk_host_start, by the case's only thread. The others are
 * called by domain 0's own thread while it runs managed code.
 */
#ifndef VELK_HOST_ADAPTER_H
#define VELK_HOST_ADAPTER_H

#include <velk/values.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the host is and can do. Every field is set by velk_host_describe. */
struct velk_host_info {
  const char *name;      /* one word, as the kit prints it: "conformance: NAME: ..." */
  int max_domains;       /* domains that may run at once, domain 0 included; 1: velk_domain_spawn
                            always fails */
  int can_fork;          /* non-zero: velk_fork works while domain 0 runs alone */
  int has_backup_thread; /* non-zero: while every thread of a domain is outside managed code, a
                            thread of the host serves its interrupts (it calls
                            velk_domain_external_interrupt_hook, and velk_bt_is_self() is true
                            there); zero: interrupts wait for the next safepoint */
  int moving_collector;  /* non-zero: velk_host_collect moves every live block */
  int counts_resources;  /* non-zero: velk_host_count_resources counts */
  int delivers_signals;  /* non-zero: velk_host_install_signal_handler works */
  int has_stress_mode;   /* non-zero: after velk_host_stress, the host collects (fully) at every
                            allocation, and at every other safepoint if it can */
  int has_channels;      /* non-zero: velk_host_open_channel works */
};
void velk_host_describe(struct velk_host_info *info);

/* Turns the host's stress mode on for this process, before velk_host_start: from then on every
 * managed allocation (and, if the host can, every safepoint) runs a full collection first, so
 * that a value held across one without being a root is stale at once. Called only when
 * has_stress_mode is non-zero. */
void velk_host_stress(void);

/* Starts the host in this process: on return the calling thread is domain 0's, running managed
 * code, and the threads library at `threads_library_path` is loaded (velk_find_primitive finds
 * its primitives) but not initialized: the kit calls velk_thread_initialize itself. */
void velk_host_start(const char *threads_library_path);

/* The kit is done with managed code (it has joined its threads and called velk_thread_cleanup):
 * the host may release what it holds. The process exits right after. */
void velk_host_end(void);

/* A full collection now: every block that no root reaches is reclaimed (finalized, if it is a
 * custom block with a finalizer), and on a moving collector every live block moves. */
void velk_host_collect(void);

/* Counts of the host's live resources, as its allocators see them. */
struct velk_host_resources {
  long native_blocks;   /* of velk_stat_alloc, velk_stat_alloc_noexc, velk_stat_calloc_noexc */
  long stacks;          /* managed stacks: of velk_alloc_main_stack, and the domains' own */
  long signal_stacks;   /* of velk_init_signal_stack */
  long profiler_states; /* of velk_memprof_new_thread */
};
/* Fills `out` with what is alive now. Called only when counts_resources is non-zero. */
void velk_host_count_resources(struct velk_host_resources *out);

/* Makes `handler` (a closure of one argument) the managed handler of a signal of the host's
 * choosing, and returns the signal's number. From then on raise() of that number by a running
 * thread records the signal, and the host applies the handler to the signal number at a later
 * safepoint or in velk_process_pending_actions, once per raise. Called only when
 * delivers_signals is non-zero. */
int velk_host_install_signal_handler(value handler);

/* A channel of the host (struct channel of <velk/runtime.h>, linked into
 * velk_all_opened_channels) writing to `fd`, and its closing, which unlinks and frees it. Called
 * only when has_channels is non-zero. */
struct channel;
struct channel *velk_host_open_channel(int fd);
void velk_host_close_channel(struct channel *channel);

#ifdef __cplusplus
}
#endif

#endif

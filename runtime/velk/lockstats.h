/* SPDX-License-Identifier: MIT */
/* Statistics of the threads library's master locks: how often each domain's lock was taken,
 * how long threads waited for it and who kept it while they did.
 *
 * Off until velk_lock_stats_enable(1), or from the start when the environment variable
 * VELK_LOCK_STATS is 1 at velk_thread_initialize. Off, they cost the same one test per lock
 * operation that the events of <velk/events.h> cost with nothing subscribed. They count only
 * while on; turning them off keeps what they counted.
 *
 * Readable at any time from any thread, callbacks of <velk/events.h> included, without
 * stopping anything: a domain's figures are written by its lock's holder and read as one
 * consistent snapshot (a sequence count, retried when a write came in between).
 *
 * The library exports these functions; a host program finds them with
 * velk_find_library_symbol, the types below naming their signatures. */
#ifndef VELK_LOCKSTATS_H
#define VELK_LOCKSTATS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One domain's master lock, counted while statistics are on since the domain started (a later
 * domain with the same id starts from zero). A wait is a take that found the lock held. */
struct velk_domain_lock_stats {
  uint64_t takes;           /* the lock taken (a domain's start included) */
  uint64_t contended_takes; /* of which after waiting for it */
  /* The lock going from one thread to another, by what freed it before the take. */
  uint64_t handovers_blocking_section;
  uint64_t handovers_yield;
  uint64_t handovers_tick;
  uint64_t handovers_end;
  uint64_t wait_ns;         /* all waits summed */
  uint64_t longest_wait_ns; /* the longest single wait */
  uint64_t tick_requests;   /* preemption requests made by the domain's tick thread */
  uint64_t preemptions;     /* requests that made the holder give way to a waiting thread */
  /* The longest time one thread kept the lock while another waited for it, from when the other
   * began to wait (or the holder took the lock, if later) to the release that served it; and
   * who kept it (-1 for none yet). The thread that keeps the lock longest is the one that
   * reaches a safepoint least often. */
  uint64_t longest_hold_while_waited_ns;
  int64_t longest_hold_thread_id;
};

/* One thread's waits, since it started or statistics were turned on. */
struct velk_thread_lock_stats {
  int domain_id;
  uint64_t waits;   /* takes that found the lock held */
  uint64_t wait_ns; /* their waits summed */
  uint64_t longest_wait_ns;
};

/* Turns the statistics on (non-zero) or off; returns whether they were on. Any thread. */
int velk_lock_stats_enable(int on);
/* Non-zero while they are on. */
int velk_lock_stats_enabled(void);
/* Domain `domain_id`'s figures into *out: 0, or EINVAL when the library is not initialized or
 * the id is not one of the runtime's domain slots (velk_params->max_domains). */
int velk_lock_stats_domain(int domain_id, struct velk_domain_lock_stats *out);
/* Thread `thread_id`'s figures into *out: 0 while the thread lives (from its creation until
 * its EXITED callbacks have returned: an EXITED callback is the last place to read them, they go
 * with the thread); ESRCH for an id that no living thread has (it ended, or its creation
 * failed); EINVAL for an id that was never handed out. */
int velk_lock_stats_thread(int64_t thread_id, struct velk_thread_lock_stats *out);

typedef int velk_lock_stats_enable_fn(int on);
typedef int velk_lock_stats_enabled_fn(void);
typedef int velk_lock_stats_domain_fn(int domain_id, struct velk_domain_lock_stats *out);
typedef int velk_lock_stats_thread_fn(int64_t thread_id, struct velk_thread_lock_stats *out);

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: MIT */
// What the library tells observers: the thread events of <velk/events.h>, the lock statistics
// of <velk/lockstats.h> and the trace of VELK_TRACE, and the one word that says whether any of
// them is on.
//
// Every point of the library where a thread starts, waits for its domain's master lock, takes
// it, gives it up or ends makes one test: observing(), a relaxed load of `observing_word`. While
// it is 0 (nothing subscribed, statistics off) the point goes the road it always went; otherwise
// it goes an observed road (observe.cpp) that does the same work and reports it. The word is
// written only by events.cpp (the bit events, under the subscribers' mutex) and lockstats.cpp
// (the bit stats); its readers need no ordering from it: what the observed road reads next (the
// subscriber list, the statistics) is ordered by its own protocol, and a thread that must see a
// change (a thread created after a subscription) is ordered after it by whatever started it.
//
// A thread's identity (thread_identity) is fixed before its first event: its id (its
// descriptor's, never reused), its OS thread id, its domain and its statistics slot. It is kept
// in the record, and copied out before the record is freed, so that the events after a thread's
// last release (SUSPENDED with END, EXITED) never read a record.
//
// Files: events.cpp (subscriptions and delivery), lockstats.cpp (the statistics), trace.cpp
// (VELK_TRACE), observe.cpp (the observed roads through the master lock).
#ifndef VELK_THREADS_OBSERVE_H
#define VELK_THREADS_OBSERVE_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include <velk/events.h>
#include <velk/lockstats.h>

struct st_masterlock;
struct velk_thread_struct;

// Bits of observing_word.
constexpr unsigned observe_events = 1u; // some callback is subscribed (the trace's included)
constexpr unsigned observe_stats = 2u;  // the lock statistics are on
// Hidden in its declaration too, so that a test of it is one compare with the word in place
// (an extern of default visibility is reached through the GOT: one load more).
extern std::atomic<unsigned> observing_word __attribute__((visibility("hidden")));

// The one test of every event point: a load and a branch that is not taken while nothing
// observes. Relaxed: see the head of this file.
//
// On x86-64 the test is one compare of the word in memory and one conditional jump. gcc never
// folds an atomic load into a compare (it loads, then tests: one instruction more at each
// point), so the compare is written out; an aligned 32-bit load is atomic there, and a relaxed
// atomic load is exactly that load. ThreadSanitizer, which must see the load, gets the plain
// atomic load.
#if defined(__SANITIZE_THREAD__)
#define VELK_OBSERVING_AS_ATOMIC_LOAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_OBSERVING_AS_ATOMIC_LOAD 1
#endif
#endif
#if defined(__x86_64__) && !defined(VELK_OBSERVING_AS_ATOMIC_LOAD)
inline bool observing() {
  static_assert(sizeof(observing_word) == 4 && alignof(std::atomic<unsigned>) == 4);
  asm goto("cmpl $0, %0\n\tjne %l[observed]" : : "m"(observing_word) : "cc" : observed);
  return false;
observed:
  return true;
}
#else
inline bool observing() {
  return __builtin_expect(observing_word.load(std::memory_order_relaxed) != 0, 0);
}
#endif

uint64_t monotonic_ns();
pid_t current_os_thread_id();

// ---- Statistics (lockstats.cpp) --------------------------------------------------------------

// One thread's figures, found by its id from any thread. A slot is taken when the thread's id
// is handed to it and given back after its EXITED event.
struct thread_stats_slot;

// A domain's figures: the snapshot fields are written only by the holder of the domain's master
// lock, between two increments of `seq` (odd while a write is under way), and read by anyone
// through the snapshot protocol of lockstats.cpp; tick_requests is the tick thread's alone. The
// `last_*` fields pass a release on to the next take: written by the releasing holder before it
// lets go, read by the next holder after it has taken the lock, so ordered by the lock itself.
struct domain_lock_stats {
  std::atomic<uint32_t> seq;
  std::atomic<uint64_t> takes, contended_takes;
  std::atomic<uint64_t> handovers[4]; // blocking section, yield, tick, end
  std::atomic<uint64_t> wait_ns, longest_wait_ns, preemptions;
  std::atomic<uint64_t> longest_hold_while_waited_ns;
  std::atomic<int64_t> longest_hold_thread_id;
  std::atomic<uint64_t> tick_requests;
  bool last_release_known;
  velk_event_cause last_release_cause;
  int64_t last_holder_id;
  uint64_t last_release_ns;    // 0: nobody waited at the release, no time was taken
  uint64_t last_hold_start_ns; // 0: nobody waited when the holder took the lock
  uint64_t hold_start_ns;      // the current holder's, the same way
};

bool lock_stats_on();
// Makes `slot` the figures of thread `id` in `domain`: null when none can be had (out of
// memory), and the thread's figures are then not kept.
thread_stats_slot *thread_stats_take(int64_t id, int domain);
void thread_stats_give_back(thread_stats_slot *slot);
// A domain's figures from zero (a domain starts, a forked child goes on alone).
void domain_stats_reset(domain_lock_stats *d);
// The per-thread figures of a forked child's only thread from zero.
void thread_stats_reset(thread_stats_slot *slot);
// In a forked child: every slot but `kept` (the forking thread's) given back, `kept` from zero.
void thread_stats_after_fork(thread_stats_slot *kept);
// The holder of a domain's master lock records its take / its release (lockstats.cpp).
// `waited_since` is when the taker found the lock held, 0 if it did not.
void stats_on_take(domain_lock_stats *d, thread_stats_slot *slot, int64_t id, uint64_t waited_since,
                   uint64_t now, bool others_wait);
void stats_on_release(domain_lock_stats *d, int64_t id, velk_event_cause cause, bool others_wait);
void stats_on_tick_request(domain_lock_stats *d);
void stats_init();

// ---- Identity and events (events.cpp) ---------------------------------------------------------

struct thread_identity {
  int64_t id;
  pid_t os_thread_id;
  int domain_id;
  thread_stats_slot *stats;
};

// Delivers an event to the subscribers whose mask has it. Runs the callbacks on the calling
// thread, marked as inside a callback for the runtime (velk_in_event_callback).
void deliver(velk_thread_event_kind kind, velk_event_cause cause, const thread_identity &who,
             uint64_t time_ns);
void deliver_tick_request(int domain_id, uint64_t time_ns);
// Subscribes the library's own trace (trace.cpp), before any thread has started.
int subscribe_internal(velk_event_callback callback, unsigned mask, void *data);
// In a forked child: the subscriptions' bookkeeping, which the parent's lost threads may have
// been in the middle of, made usable again.
void events_after_fork();

// ---- The observed roads (observe.cpp) ----------------------------------------------------------

// Each does what the plain road does (named in its comment), and reports it: statistics first,
// with the lock still in the state they describe, then the events, each delivered without the
// master lock but RESUMED. Event times are taken inside the lock's hold for RESUMED and
// SUSPENDED, so that a domain's turns never overlap in time either. Each is called on the
// thread `who` names, which may learn its OS thread id there (`who` is the record's, or a copy
// of it once the record is gone).

// A thread begins: STARTED with `how` (the domain's main thread, a forked child's thread: they
// hold the lock already; the others before they wait for it).
void observe_start(thread_identity &who, velk_event_cause how);
// thread_lock_acquire(who's domain): READY, the wait, RESUMED.
void acquire_observed(thread_identity &who);
// A thread that holds the lock from its start: READY and RESUMED, with no wait.
void observe_born_holding(thread_identity &who);
// The wait of a thread that cannot be named yet (a registration, which gets its id only once it
// holds domain 0's lock): thread_lock_acquire(domain_id), timed, with nothing reported.
struct unnamed_wait {
  unsigned word; // what observed it; 0: nothing did
  uint64_t ready_at, waited_since, resumed_at;
  bool others_waited;
};
void acquire_unnamed(unnamed_wait *wait, int domain_id);
// That thread, now named and still holding the lock: STARTED with `how`, READY and RESUMED with
// the times of its wait, and its take for the statistics.
void report_named(thread_identity &who, const unnamed_wait &wait, velk_event_cause how);
// thread_lock_release(who's domain): SUSPENDED with `cause`.
void release_observed(thread_identity &who, velk_event_cause cause);
// The hand-over of thread_yield (st_thread_yield): SUSPENDED with `cause` and READY once the
// lock is given away, RESUMED once it is back.
void yield_observed(thread_identity &who, st_masterlock *m, velk_event_cause cause);
// A thread ends (after its last release, or at its domain's stop, holding the lock): EXITED
// with `kind` (CREATED, REGISTERED, DOMAIN).
void observe_exit(thread_identity &who, velk_event_cause kind);
// A thread that ends holding the lock (a domain's stop): SUSPENDED with END, then EXITED.
void observe_end_holding(thread_identity &who, velk_event_cause kind);
// The tick thread of `domain_id` asks for a preemption.
void observe_tick_request(int domain_id);

// ---- The trace (trace.cpp) ------------------------------------------------------------------

// Reads VELK_TRACE and, if it names a file, starts the trace (velk_thread_initialize).
void trace_init();
// The name of thread `id` (velk_set_current_thread_name), kept for the trace if one is written.
void trace_thread_named(int64_t id, const char *name);
// In a forked child: the child writes a trace of its own, of its own events.
void trace_after_fork();

#endif

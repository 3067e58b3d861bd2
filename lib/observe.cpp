// SPDX-License-Identifier: MIT
// The observed roads through the master lock: what a thread does when it waits for its
// domain's lock, takes it, gives it up, starts or ends while something observes (observe.h).
//
// Each road reads observing_word once and keeps to what it saw, so that one operation reports
// whole: a READY always has its RESUMED, unless the subscriber left in between. The statistics
// are written while the lock is held (they are the holder's, see lockstats.cpp); the events are
// delivered without the master lock, but RESUMED, which is delivered with it held. Times: a
// RESUMED's is taken once the lock is held and a SUSPENDED's before it is given up, so that the
// turns of one domain never overlap in time; a READY's before the wait begins.
#include "observe.h"
#include "internal.h"

namespace {

bool events_on(unsigned word) {
  return (word & observe_events) != 0;
}
bool stats_on(unsigned word) {
  return (word & observe_stats) != 0;
}

// The OS thread id is learnt at a thread's first observed event, on the thread itself: asking
// the kernel at every start would cost each thread a system call that nothing may need.
void know_os_thread(thread_identity &who) {
  if (who.os_thread_id == 0)
    who.os_thread_id = current_os_thread_id();
}

velk_thread_table &entry_of(const thread_identity &who) {
  return thread_table[who.domain_id];
}

} // namespace

void observe_start(thread_identity &who, velk_event_cause how) {
  unsigned word = observing_word.load(std::memory_order_relaxed);
  if (!events_on(word))
    return;
  know_os_thread(who);
  deliver(VELK_THREAD_STARTED, how, who, monotonic_ns());
}

void acquire_observed(thread_identity &who) {
  unsigned word = observing_word.load(std::memory_order_relaxed);
  velk_thread_table &entry = entry_of(who);
  if (events_on(word)) {
    know_os_thread(who);
    deliver(VELK_THREAD_READY, VELK_CAUSE_NONE, who, monotonic_ns());
  }
  uint64_t waited_since = st_masterlock_acquire_timed(&entry.thread_lock);
  uint64_t now = events_on(word) ? monotonic_ns() : 0;
  if (stats_on(word))
    stats_on_take(&entry.stats, who.stats, who.id, waited_since, now,
                  st_masterlock_waiters(&entry.thread_lock) != 0);
  if (events_on(word))
    deliver(VELK_THREAD_RESUMED, VELK_CAUSE_NONE, who, now);
}

void observe_born_holding(thread_identity &who) {
  unsigned word = observing_word.load(std::memory_order_relaxed);
  uint64_t now = events_on(word) ? monotonic_ns() : 0;
  if (stats_on(word))
    stats_on_take(&entry_of(who).stats, who.stats, who.id, 0, now, false);
  if (events_on(word)) {
    know_os_thread(who);
    deliver(VELK_THREAD_READY, VELK_CAUSE_NONE, who, now);
    deliver(VELK_THREAD_RESUMED, VELK_CAUSE_NONE, who, now);
  }
}

void acquire_unnamed(unnamed_wait *wait, int domain_id) {
  wait->word = observing_word.load(std::memory_order_relaxed);
  st_masterlock *m = &thread_table[domain_id].thread_lock;
  wait->ready_at = monotonic_ns();
  wait->waited_since = st_masterlock_acquire_timed(m);
  wait->resumed_at = monotonic_ns();
  wait->others_waited = st_masterlock_waiters(m) != 0;
}

void report_named(thread_identity &who, const unnamed_wait &wait, velk_event_cause how) {
  if (stats_on(wait.word))
    stats_on_take(&entry_of(who).stats, who.stats, who.id, wait.waited_since, wait.resumed_at,
                  wait.others_waited);
  if (!events_on(wait.word))
    return;
  know_os_thread(who);
  deliver(VELK_THREAD_STARTED, how, who, wait.ready_at);
  deliver(VELK_THREAD_READY, VELK_CAUSE_NONE, who, wait.ready_at);
  deliver(VELK_THREAD_RESUMED, VELK_CAUSE_NONE, who, wait.resumed_at);
}

void release_observed(thread_identity &who, velk_event_cause cause) {
  unsigned word = observing_word.load(std::memory_order_relaxed);
  velk_thread_table &entry = entry_of(who);
  if (stats_on(word))
    stats_on_release(&entry.stats, who.id, cause, st_masterlock_waiters(&entry.thread_lock) != 0);
  uint64_t at = events_on(word) ? monotonic_ns() : 0;
  st_masterlock_release(&entry.thread_lock);
  if (events_on(word)) {
    know_os_thread(who);
    deliver(VELK_THREAD_SUSPENDED, cause, who, at);
  }
}

namespace {

// What the two calls of st_thread_yield_observed share with the road that makes them.
struct Yield {
  thread_identity *who;
  velk_event_cause cause;
  unsigned word;
  velk_thread_table *entry;
  uint64_t given_at;
};

// Under the lock's mutex, still the holder: the release, for the statistics and the event.
void yield_giving(void *arg) {
  auto y = static_cast<Yield *>(arg);
  y->given_at = monotonic_ns();
  if (stats_on(y->word))
    stats_on_release(&y->entry->stats, y->who->id, y->cause, true);
}

// The lock given away, the mutex unlocked, the wait not begun.
void yield_given(void *arg) {
  auto y = static_cast<Yield *>(arg);
  if (!events_on(y->word))
    return;
  know_os_thread(*y->who);
  deliver(VELK_THREAD_SUSPENDED, y->cause, *y->who, y->given_at);
  deliver(VELK_THREAD_READY, VELK_CAUSE_NONE, *y->who, monotonic_ns());
}

} // namespace

void yield_observed(thread_identity &who, st_masterlock *m, velk_event_cause cause) {
  Yield y{&who, cause, observing_word.load(std::memory_order_relaxed), &entry_of(who), 0};
  if (!st_thread_yield_observed(m, yield_giving, yield_given, &y))
    return; // nobody waited any more: no hand-over, nothing to report
  uint64_t now = monotonic_ns();
  // The yielder waited from the moment it gave the lock away.
  if (stats_on(y.word))
    stats_on_take(&y.entry->stats, who.stats, who.id, y.given_at, now,
                  st_masterlock_waiters(m) != 0);
  if (events_on(y.word))
    deliver(VELK_THREAD_RESUMED, VELK_CAUSE_NONE, who, now);
}

void observe_exit(thread_identity &who, velk_event_cause kind) {
  unsigned word = observing_word.load(std::memory_order_relaxed);
  if (!events_on(word))
    return;
  know_os_thread(who);
  deliver(VELK_THREAD_EXITED, kind, who, monotonic_ns());
}

void observe_end_holding(thread_identity &who, velk_event_cause kind) {
  unsigned word = observing_word.load(std::memory_order_relaxed);
  if (!events_on(word))
    return;
  know_os_thread(who);
  uint64_t now = monotonic_ns();
  deliver(VELK_THREAD_SUSPENDED, VELK_CAUSE_END, who, now);
  deliver(VELK_THREAD_EXITED, kind, who, now);
}

void observe_tick_request(int domain_id) {
  unsigned word = observing_word.load(std::memory_order_relaxed);
  if (stats_on(word))
    stats_on_tick_request(&thread_table[domain_id].stats);
  if (events_on(word))
    deliver_tick_request(domain_id, monotonic_ns());
}

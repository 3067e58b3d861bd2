// SPDX-License-Identifier: MIT
// Winding threads up: when a domain stops while others run, and in the child of a fork.
#include <exception>

#include "internal.h"

// Runs on the stopping domain's own thread, holding its master lock (released inside each join).
//
// A join may raise: its blocking section runs pending signal handlers, and a failed wait is
// raised. The thread it was joining has not ended then, and the domain must not go away under
// its other threads, so the stop goes on joining (the same thread again first) and the first
// raise reaches the runtime only once the domain's threads are gone and its record freed.
void velk_thread_domain_stop_hook() {
  if (velk_domain_alone())
    return;
  velk_thread_table *entry = &thread_table[velk_state->id];
  std::exception_ptr first_failure;
  // Always the record after the active one: a join returns with this thread active again, and
  // a thread created meanwhile is inserted into the ring and joined in its turn.
  while (entry->active_thread->next != entry->active_thread) {
    try {
      velk_thread_join(entry->active_thread->next->descr);
    } catch (...) {
      if (!first_failure)
        first_failure = std::current_exception();
    }
  }
  velk_threadstatus_terminate(Field(entry->active_thread->descr, 2));
  thread_identity who = entry->active_thread->identity;
  entry->main_thread = nullptr;
  reset_active();
  // Only the record's own block: the domain state still uses its stack and profiler state.
  velk_stat_free(st_tls_get(velk_thread_key));
  // The key must not name freed memory, whatever this OS thread does next.
  st_tls_set(velk_thread_key, nullptr);
  // The main thread ends holding the lock it was born with: every other thread has exited.
  if (observing())
    observe_end_holding(who, VELK_CAUSE_DOMAIN);
  thread_stats_give_back(who.stats);
  if (first_failure)
    std::rethrow_exception(first_failure);
}

// A thread that waits in a join holds the status block it waits on as a local root for the
// whole wait. In the child of a fork that thread is gone, and the event's condition variable
// still counts it: the finalizer would wait for it for ever when it destroys the event. The
// events that the threads of `th`'s record were waiting on are made anew.
static void reinit_awaited_events(velk_thread_t th) {
  for (velk__roots_block *b = th->local_roots; b != nullptr; b = b->next)
    for (intnat t = 0; t < b->ntables; ++t)
      for (intnat i = 0; i < b->nitems; ++i)
        if (velk_is_threadstatus(b->tables[t][i]))
          velk_threadstatus_reinit(b->tables[t][i]);
}

// The record of a thread that does not exist in a forked child: whoever joins it there must
// not wait for an end that will never come, and what it owned goes with it. Its event may have
// been locked by a joiner of the parent at the fork: it is made anew before it is triggered.
static void free_lost_record(velk_thread_t th) {
  if (velk_is_thread_descriptor(th->descr)) {
    velk_threadstatus_reinit(Field(th->descr, 2));
    velk_threadstatus_terminate(Field(th->descr, 2));
  }
  if (th->signal_stack != nullptr)
    velk_free_signal_stack(th->signal_stack);
  velk_thread_free_info(th);
}

// Runs in the child of a fork, in the thread that forked, while it is the child's only thread.
void velk_thread_reinitialize() {
  velk_thread_table *entry = &thread_table[velk_state->id];
  velk_thread_t th = entry->active_thread->next;
  while (th != entry->active_thread) {
    velk_thread_t next = th->next;
    reinit_awaited_events(th);
    if (th == entry->main_thread)
      entry->main_thread = nullptr;
    free_lost_record(th);
    th = next;
  }
  entry->active_thread->next = entry->active_thread;
  entry->active_thread->prev = entry->active_thread;
  velk_reset_domain_lock();
  velk_acquire_domain_lock();
  st_masterlock *m = &entry->thread_lock;
  m->init = false; // the parent's mutex and condition may have been in use: make new ones
  if (st_masterlock_init(m) != 0)
    velk_fatal_error("Unix.fork: failed to reinitialize master lock");
  for (channel *chan = velk_all_opened_channels; chan != nullptr; chan = chan->next)
    velk_plat_mutex_reinit(&chan->mutex);
  // The parent's tick thread does not exist here: the next creation must start a fresh one,
  // and stop_tick_thread must not join an id that names no thread of the child.
  entry->tick_thread_running = 0;
  entry->tick_thread_stop.store(0, std::memory_order_release);
  // Observers: the lost threads get no event (no OS thread of the child could run it); the
  // forking thread, a new OS thread of a new process, starts anew there, holding the lock, with
  // its figures and its domain's from zero; the child writes a trace of its own.
  velk_thread_t self = entry->active_thread;
  events_after_fork();
  trace_after_fork();
  domain_stats_reset(&entry->stats);
  thread_stats_after_fork(self->identity.stats);
  self->identity.os_thread_id = 0;
  if (observing()) {
    observe_start(self->identity, VELK_CAUSE_FORK);
    observe_born_holding(self->identity);
  }
}

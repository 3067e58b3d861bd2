// SPDX-License-Identifier: MIT
// The thread lifecycle: library initialization, domain start, and the road of a thread of
// managed code from velk_thread_new to its end, with the join that observes the end.
//
// A thread made here: created (record linked after the active thread, descriptor made, OS
// thread started and waiting for the master lock) -> running (holds the master lock, is the
// active thread) <-> waiting (blocking section or yield) -> ended (status triggered, record
// unlinked and freed, key cleared, master lock released last).
#include <assert.h>
#include <inttypes.h>
#include <stdio.h>

#include "internal.h"
#include "timing.h"

std::atomic<bool> threads_initialized{false};
scan_roots_hook prev_scan_roots_hook = nullptr;

// ---- Initialization ---------------------------------------------------------------------------

VELK_EXPORT value velk_thread_initialize(value) {
  if (threads_initialized.load(std::memory_order_seq_cst))
    return Val_unit;
  if (!velk_domain_alone())
    velk_failwith(
        "velk_thread_initialize: cannot initialize Thread while several domains are running.");
  // Read once, before any tick thread can exist; the trace is subscribed before the first
  // thread's events.
  tick_period_init();
  stats_init();
  trace_init();
  thread_table = static_cast<velk_thread_table *>(
      velk_stat_calloc_noexc(velk_params->max_domains, sizeof(velk_thread_table)));
  if (thread_table == nullptr)
    velk_fatal_error("velk_thread_initialize: failed to allocate thread table");
  // Every hook and every thread of the library depends on the key: without it nothing can go on.
  if (st_tls_newkey(&velk_thread_key) != 0)
    velk_fatal_error("velk_thread_initialize: failed to create the current-thread key");
  try {
    velk_thread_domain_initialize_hook();
  } catch (...) {
    // Nothing is installed yet; a later call starts over with a table and a key of its own.
    velk_stat_free(thread_table);
    thread_table = nullptr;
    st_tls_delete(velk_thread_key);
    throw;
  }
  // The table, the key and the calling thread's record exist before any hook can run.
  prev_scan_roots_hook = velk_scan_roots_hook.exchange(velk_thread_scan_roots);
  velk_enter_blocking_section_hook = velk_thread_enter_blocking_section;
  velk_leave_blocking_section_hook = velk_thread_leave_blocking_section;
  velk_domain_external_interrupt_hook = velk_thread_interrupt_hook;
  velk_domain_initialize_hook = velk_thread_domain_initialize_hook;
  velk_domain_stop_hook = velk_thread_domain_stop_hook;
  velk_atfork_hook = velk_thread_reinitialize;
  // Last: foreign threads test this before they touch the table, the key or domain 0's lock.
  threads_initialized.store(true, std::memory_order_seq_cst);
  return Val_unit;
}

void velk_thread_domain_initialize_hook() {
  velk_thread_table *entry = &thread_table[velk_state->id];
  // Release: pairs with the acquire load of a tick thread started for this domain later.
  entry->tick_thread_stop.store(0, std::memory_order_release);
  domain_stats_reset(&entry->stats);
  velk_check_error(st_masterlock_init(&entry->thread_lock), "velk_thread_domain_initialize_hook");
  auto new_thread = static_cast<velk_thread_t>(velk_stat_alloc(sizeof(velk_thread_struct)));
  new_thread->domain_id = velk_state->id;
  // Only this unlinked record holds the descriptor until it is made active below; nothing in
  // between allocates on the managed heap.
  try {
    new_thread->descr = velk_thread_new_descriptor(Val_unit);
  } catch (...) {
    velk_stat_free(new_thread);
    throw;
  }
  new_thread->next = new_thread;
  new_thread->prev = new_thread;
  new_thread->backtrace_last_exn = Val_unit;
  new_thread->memprof = velk_memprof_main_thread(velk_state);
  new_thread->signal_stack = nullptr;
  new_thread->registered = false;
  new_thread->in_blocking_section = false;
  int64_t id = Long_val(Field(new_thread->descr, 0));
  new_thread->identity = {id, 0, new_thread->domain_id,
                          thread_stats_take(id, new_thread->domain_id)};
  st_tls_set(velk_thread_key, new_thread);
  entry->active_thread = new_thread;
  entry->main_thread = new_thread;
  velk_memprof_enter_thread(new_thread->memprof);
  // Born holding the master lock: nothing of the domain can wait for it yet.
  if (observing()) {
    observe_start(new_thread->identity, VELK_CAUSE_DOMAIN);
    observe_born_holding(new_thread->identity);
  }
}

// ---- Start, exit and removal --------------------------------------------------------------------

void thread_init_current(velk_thread_t th) {
  st_tls_set(velk_thread_key, th);
  restore_runtime_state(th);
  th->signal_stack = velk_init_signal_stack();
  assert(velk_thread_ring_is_consistent(velk_state->id));
}

void reset_active() {
  thread_table[velk_state->id].active_thread = nullptr;
  stop_tick_thread();
}

void velk_thread_remove_and_free(velk_thread_t th) {
  velk_thread_table *entry = &thread_table[velk_state->id];
  if (th->next == th)
    reset_active();
  else if (entry->active_thread == th)
    // The domain must not keep referring to the stack and buffers freed with th.
    restore_runtime_state(th->next);
  th->next->prev = th->prev;
  th->prev->next = th->next;
  velk_thread_free_info(th);
  assert(velk_thread_ring_is_consistent(velk_state->id));
}

void leave_for_good(thread_identity who, velk_event_cause kind) {
  if (observing()) {
    release_observed(who, VELK_CAUSE_END);
    observe_exit(who, kind);
  } else {
    thread_lock_release(who.domain_id);
  }
  // After EXITED, whose callbacks may still read the thread's figures.
  thread_stats_give_back(who.stats);
}

// The order is fixed: joiners are woken while this thread still holds the master lock, so they
// run only after the record is gone and the lock is released, which comes last. What comes
// between (the signal stack's release, a system call, and the record's) overlaps the woken
// joiner's own wake-up, which takes longer: a joiner seldom finds the lock still held.
void thread_detach_from_runtime() {
  auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  // The record takes the current stack, backtrace buffer and register buckets, freed with it.
  save_runtime_state();
  velk_threadstatus_terminate(Field(th->descr, 2));
  velk_free_signal_stack(th->signal_stack);
  thread_identity who = th->identity;
  velk_event_cause kind = th->registered ? VELK_CAUSE_REGISTERED : VELK_CAUSE_CREATED;
  velk_thread_remove_and_free(th);
  st_tls_set(velk_thread_key, nullptr);
  leave_for_good(who, kind);
}

void *velk_thread_start(void *arg) {
  auto th = static_cast<velk_thread_t>(arg);
  // Before the master lock is held, only domain_id and the identity may be touched: the
  // creator, which still uses th, wrote both before this thread existed and changes neither.
  int dom = th->domain_id;
  velk_init_domain_self(dom);
  if (observing()) {
    observe_start(th->identity, VELK_CAUSE_CREATED);
    acquire_observed(th->identity);
  } else {
    thread_lock_acquire(dom);
  }
  thread_init_current(th);
  value *start_closure = &Field(thread_table[velk_state->id].active_thread->descr, 1);
  value clos = *start_closure;
  // A started thread's descriptor no longer keeps its closure alive.
  velk_modify(start_closure, Val_unit);
  if (th->signal_stack == nullptr) {
    // The thread runs all the same: its work is what its creator asked for, and the creation
    // has been reported as done. Only a native stack overflow in it cannot become an exception.
    fprintf(stderr,
            "Thread.create: thread %" PRIdPTR " got no signal stack; it runs without one, and a "
            "native stack overflow in it cannot be turned into an exception\n",
            static_cast<intptr_t>(Long_val(Field(th->descr, 0))));
    fflush(stderr);
  }
  // A raise ends the thread like a return; reporting it is managed code's choice.
  velk_callback_exn(clos, Val_unit);
  thread_detach_from_runtime();
  return nullptr;
}

// ---- Creation and join ----------------------------------------------------------------------

VELK_EXPORT value velk_thread_new(value clos) {
  require_running_thread("velk_thread_new");
  // Checked here, where it can still be raised: the new thread could only end the process.
  if (!velk_is_closure(clos))
    velk_failwith("Thread.create: the argument is not a closure");
  velk::Root clos_root(clos);
  if (velk_debugger_in_use != 0)
    velk_fatal_error("vidavorur does not support multithreaded programs");
  velk_check_error(create_tick_thread(), "Thread.create");
  velk_thread_t th = thread_alloc_and_add();
  if (th == nullptr)
    velk_raise_out_of_memory();
  try {
    th->descr = velk_thread_new_descriptor(clos);
  } catch (...) {
    // Every record in a ring must carry a real descriptor (joins and domain stop read it).
    velk_thread_remove_and_free(th);
    throw;
  }
  th->identity.id = Long_val(Field(th->descr, 0));
  th->identity.stats = thread_stats_take(th->identity.id, th->domain_id);
  st_retcode err = st_thread_create(nullptr, velk_thread_start, th);
  if (err != 0) {
    thread_stats_give_back(th->identity.stats);
    velk_thread_remove_and_free(th);
    velk_check_error(err, "Thread.create");
  }
  // The new thread cannot free th before it holds the master lock, which this thread holds.
  return th->descr;
}

VELK_EXPORT value velk_thread_join(value th) {
  velk_thread_t self = require_running_thread("velk_thread_join");
  if (!velk_is_thread_descriptor(th))
    velk_failwith("Thread.join: the argument is not a thread descriptor");
  // Two joins could never return: the caller's own end comes after its join, and a domain's main
  // thread ends only at the domain's stop, after joining every other thread of the domain. The
  // status block tells a thread apart, whatever copy of its descriptor is passed. A registering
  // thread has no descriptor yet, and so nothing anybody could have a copy of.
  value status = Field(th, 2);
  if (Is_block(self->descr) && status == Field(self->descr, 2))
    velk_failwith("Thread.join: a thread cannot join itself");
  velk_thread_t domain_main = thread_table[velk_state->id].main_thread;
  if (domain_main != nullptr && status == Field(domain_main->descr, 2))
    velk_failwith("Thread.join: the main thread of a domain cannot be joined from that domain, "
                  "whose stop it waits for");
  st_retcode rc = velk_threadstatus_wait(status);
  velk_check_error(rc, "Thread.join");
  return Val_unit;
}

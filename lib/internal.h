/* SPDX-License-Identifier: MIT */
// The threads library's own state and the functions its units share.
//
// The library lets several OS threads share one domain of the runtime. In each domain the
// thread that holds the domain's master lock runs managed code; the others wait. Each thread
// has a record (velk_thread_struct) in a circular list per domain, reached from the domain's
// thread-table entry; the record keeps the thread's share of the domain state while another
// thread runs.
//
// Who touches what:
// - thread_table: written once by velk_thread_initialize before threads_initialized is set,
//   read without synchronisation afterwards.
// - An entry's active_thread, its ring of records and the saved fields of the records: only the
//   holder of the domain's master lock (and with it the domain lock), or the domain's own
//   thread before any other thread of the domain exists. The collector reads them while it
//   holds the domain lock.
// - tick_thread_running, tick_thread_id: the master-lock holder only.
// - tick_thread_stop: stored by the holder (release), loaded by the tick thread (acquire).
// - main_thread: the master-lock holder (or the domain's own thread at its start and stop).
// - thread_next_id: fetch-and-add only (seq_cst), by any domain.
// - threads_initialized: seq_cst load/store; its store publishes the table, key and hooks.
// - prev_scan_roots_hook: written once at initialization, read by the root-scanning hook.
// - A record's identity and an entry's stats: see observe.h and lockstats.cpp.
//
// Lock order: master lock's mutex -> domain lock (see st_masterlock). An event's mutex is taken
// by an ending thread under the master lock, and by joiners with the master lock released.
#ifndef VELK_THREADS_INTERNAL_H
#define VELK_THREADS_INTERNAL_H

#include <atomic>

#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/threads.h>

#include "observe.h"
#include "posix.h"

#define VELK_EXPORT extern "C" __attribute__((visibility("default")))

// A thread record. The saved fields (current_stack .. external_raise, but not memprof and
// signal_stack) hold the thread's context while it is not its domain's active thread.
struct velk_thread_struct {
  value descr; // the thread's descriptor; a root
  velk_thread_struct *next;
  velk_thread_struct *prev;
  int domain_id;
  stack_info *current_stack;
  c_stack_link *c_stack;
  velk__roots_block *local_roots;
  int backtrace_pos;
  backtrace_slot *backtrace_buffer;
  value backtrace_last_exn; // a root
  value *gc_regs;
  value *gc_regs_buckets;
  void *exn_handler;
  memprof_thread_t memprof;
  void *signal_stack; // null for a domain's main thread
  intnat trap_sp_off;
  intnat trap_barrier_off;
  velk_exception_context *external_raise;
  // Only the record's own thread changes these, while it holds the master lock (a forked child's
  // only thread excepted). They let the native API refuse calls it cannot honour.
  bool registered;          // made by velk_c_thread_register
  bool in_blocking_section; // between the enter and the leave hook
  // Who the thread is to observers (observe.h): set before its first event, by its creator (a
  // created thread's, before its OS thread exists) or by itself, and then changed only by the
  // thread itself (its OS thread id, learnt at its first observed event).
  thread_identity identity;
};
using velk_thread_t = velk_thread_struct *;

// One domain slot. A zero-filled entry is an empty slot.
struct velk_thread_table {
  velk_thread_t active_thread; // whose context is in the domain state; entry into the ring
  st_masterlock thread_lock;
  int tick_thread_running; // 1 from a successful start until joined
  st_thread_id tick_thread_id;
  atomic_uintnat tick_thread_stop; // non-zero asks the tick thread to end
  // The domain's main record from its start until its stop (null in a forked child whose main
  // thread was lost): a join of its descriptor from the domain itself could never return.
  velk_thread_t main_thread;
  // The lock statistics of the domain (lockstats.cpp says who writes and reads what).
  domain_lock_stats stats;
};

extern velk_thread_table *thread_table;
extern std::atomic<bool> threads_initialized;
extern atomic_uintnat thread_next_id;
extern scan_roots_hook prev_scan_roots_hook;
extern const custom_operations velk_threadstatus_ops;

inline void thread_lock_acquire(int dom_id) {
  st_masterlock_acquire(&thread_table[dom_id].thread_lock);
}
inline void thread_lock_release(int dom_id) {
  st_masterlock_release(&thread_table[dom_id].thread_lock);
}

// Misuse checks (misuse.cpp): what a primitive or the native API refuses before it touches
// any state, each naming its caller (`who`) and the reason. They sit on the primitives that
// create, join, observe or stop threads, not on blocking sections, ticks or yields (the interrupt
// hook tests its caller where it would hand the domain over, and otherwise for null only).
//
// Raises the runtime's failure exception unless the library is initialized: the table and the
// key exist only from then on. A caller that could not take the raise (bound to no domain, or
// inside a blocking section of the runtime's default hooks) ends the process instead.
void require_initialized(const char *who);
// The calling thread's record, for a primitive that runs managed code: the library must be
// initialized (or it raises), and the thread must be one the library knows, holding its domain's
// master lock. A thread the runtime cannot raise in (bound to no domain, unknown to the library,
// or inside a blocking section, where it holds no domain lock) ends the process with a message.
velk_thread_t require_running_thread(const char *who);
// The runtime's closures: what a new thread can run.
bool velk_is_closure(value v);
// A block shaped like a thread descriptor: tag 0, three fields, an id and a status block.
bool velk_is_thread_descriptor(value v);
// Ends the process: `who` was called by a thread that cannot run managed code, for `why`.
[[noreturn]] void misuse_fatal(const char *who, const char *why);

// Registry (registry.cpp).
velk_thread_t velk_thread_new_info();
velk_thread_t thread_alloc_and_add();
value velk_thread_new_descriptor(value clos);
value velk_threadstatus_new();
void velk_threadstatus_terminate(value wrapper);
st_retcode velk_threadstatus_wait(value wrapper);
void velk_threadstatus_finalize(value wrapper);
int velk_threadstatus_compare(value wrapper1, value wrapper2);
// In a forked child: the event of a termination-status block is made anew (st_event_reinit).
void velk_threadstatus_reinit(value wrapper);
bool velk_is_threadstatus(value v);
// Debug check of a domain's ring: both directions agree and the active record is in it.
bool velk_thread_ring_is_consistent(int dom_id);

// Scheduling (scheduling.cpp).
void save_runtime_state();
void restore_runtime_state(velk_thread_t th);
void velk_thread_enter_blocking_section();
void velk_thread_leave_blocking_section();
void velk_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void *fdata,
                            velk_domain_state *domain_state);
void thread_yield();

// Tick thread (tick.cpp).
struct velk_thread_tick_args {
  int domain_id;
  atomic_uintnat *stop;
};
st_retcode create_tick_thread();
void *velk_thread_tick(void *arg);
// Stops and joins the calling domain's tick thread, if it runs (its holder only).
void stop_tick_thread();
// Sets tick_period_msec from the environment variable VELK_TICK_MS: a whole number from
// tick_min_msec to tick_max_msec. Unset, the period stays the default; set to anything else, one
// line on stderr says so and the default is used.
void tick_period_init();

// Lifecycle (lifecycle.cpp, foreign.cpp, shutdown.cpp).
void velk_thread_domain_initialize_hook();
void velk_thread_domain_stop_hook();
void velk_thread_reinitialize();
void *velk_thread_start(void *arg);
void thread_init_current(velk_thread_t th);
void thread_detach_from_runtime();
// The last step of every thread that ends or fails to begin: releases its domain's master lock,
// reports the end (SUSPENDED with END, EXITED with `kind`) and gives its statistics slot back.
// `who` is a copy: the record is gone by then.
void leave_for_good(thread_identity who, velk_event_cause kind);
void velk_thread_remove_and_free(velk_thread_t th);
void reset_active();

#endif

// SPDX-License-Identifier: MIT
// Scheduling: moving a thread's context between the domain state and its record, the
// blocking-section hooks, the root-scanning hook, and the hand-overs of interrupts and yields.
//
// A hand-over is a save by the outgoing thread, a release and an acquire of the master lock,
// and a restore by the incoming thread. Saves and restores run only in the master-lock holder,
// so the switched fields and active_thread need no lock of their own.
#include "internal.h"

// ---- Context switching ----------------------------------------------------------------------

// The twelve switched fields, copied in the same order both ways. The hooks find the record
// and the domain state once per operation and hand them to these: every read of the key is a
// call (pthread_getspecific), and each read of velk_state a load through the thread pointer that
// the compiler cannot merge across calls.
static inline void save_state(velk_thread_t th, velk_domain_state *s) {
  th->current_stack = s->current_stack;
  th->c_stack = s->c_stack;
  th->gc_regs = s->gc_regs;
  th->gc_regs_buckets = s->gc_regs_buckets;
  th->exn_handler = s->exn_handler;
  th->local_roots = s->local_roots;
  th->backtrace_pos = static_cast<int>(s->backtrace_pos); // the low 32 bits
  th->backtrace_buffer = s->backtrace_buffer;
  th->backtrace_last_exn = s->backtrace_last_exn;
  th->trap_sp_off = s->trap_sp_off;
  th->trap_barrier_off = s->trap_barrier_off;
  th->external_raise = s->external_raise;
}

static inline void restore_state(velk_thread_t th, velk_domain_state *s) {
  thread_table[s->id].active_thread = th;
  s->current_stack = th->current_stack;
  s->c_stack = th->c_stack;
  s->gc_regs = th->gc_regs;
  s->gc_regs_buckets = th->gc_regs_buckets;
  s->exn_handler = th->exn_handler;
  s->local_roots = th->local_roots;
  s->backtrace_pos = th->backtrace_pos; // sign-extended
  s->backtrace_buffer = th->backtrace_buffer;
  // The domain's last exception is a global root of the runtime: never a plain store.
  velk_modify_generational_global_root(&s->backtrace_last_exn, th->backtrace_last_exn);
  s->trap_sp_off = th->trap_sp_off;
  s->trap_barrier_off = th->trap_barrier_off;
  s->external_raise = th->external_raise;
  velk_memprof_enter_thread(th->memprof);
}

static inline velk_thread_t current_record() {
  return static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
}

void save_runtime_state() {
  save_state(current_record(), velk_state);
}

void restore_runtime_state(velk_thread_t th) {
  restore_state(th, velk_state);
}

// Each hook makes the one test of observe.h, once: with nothing observing, the road is the
// plain release or acquisition.
void velk_thread_enter_blocking_section() {
  velk_domain_state *s = velk_state;
  velk_thread_t th = current_record();
  save_state(th, s);
  th->in_blocking_section = true;
  if (observing())
    release_observed(th->identity, VELK_CAUSE_BLOCKING_SECTION);
  else
    thread_lock_release(s->id);
}

void velk_thread_leave_blocking_section() {
  velk_thread_t th = current_record();
  // The record names the domain: velk_state may belong to another thread's turn until then.
  if (observing())
    acquire_observed(th->identity);
  else
    thread_lock_acquire(th->domain_id);
  restore_state(th, velk_state);
  th->in_blocking_section = false;
}

// ---- Root scanning ---------------------------------------------------------------------------

// The runtime scans the domain state, which holds the active thread's stack, local roots and
// registers; the other threads' are in their records. Descriptors and last exceptions live in
// every record, the active one's included.
void velk_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void *fdata,
                            velk_domain_state *domain_state) {
  velk_thread_t active = thread_table[domain_state->id].active_thread;
  if (active != nullptr) {
    velk_thread_t th = active;
    do {
      // The walk is a chain of dependent loads through records scattered in the heap: start the
      // next record's while this one's roots are visited (a hint only; nothing is read early).
      __builtin_prefetch(th->next);
      action(fdata, th->descr, &th->descr);
      action(fdata, th->backtrace_last_exn, &th->backtrace_last_exn);
      if (th != active && th->current_stack != nullptr)
        velk_do_local_roots(action, fflags, fdata, th->local_roots, th->current_stack, th->gc_regs);
      th = th->next;
    } while (th != active);
  }
  if (prev_scan_roots_hook != nullptr)
    prev_scan_roots_hook(action, fflags, fdata, domain_state);
}

// ---- Interrupts and yields -------------------------------------------------------------------

// Whether the caller of the interrupt hook may hand its domain over now. The runtime calls the
// hook only in the thread that runs managed code, but native code may call it from anywhere; a
// thread that holds no master lock must not yield one. A registration under way (its record has
// no descriptor yet) takes no turn in the middle: the request stays for the next safepoint.
// The safepoint that called the hook has already taken the runtime's interrupt, so the hook asks
// for one again: otherwise the next safepoint (the first after the registration, in whichever
// thread holds the domain then) would not call the hook, and the turn would wait for the next
// tick. A safepoint calls the hook once, so asking again cannot loop: each allocation of the
// registration defers the request once more, and the first safepoint after it serves it.
static bool may_yield_at_interrupt(velk_thread_t th, velk_domain_state *s) {
  if (th == nullptr)
    misuse_fatal("velk_thread_interrupt_hook",
                 "the calling thread is not known to the threads library");
  if (th->in_blocking_section)
    misuse_fatal("velk_thread_interrupt_hook",
                 "the calling thread is inside a blocking section and holds no master lock");
  if (th->descr == Val_unit) {
    // Release: pairs with the compare-and-exchange of the hook's next call.
    s->requested_external_interrupt.store(1, std::memory_order_release);
    velk_interrupt_self();
    return false;
  }
  return true;
}

// The calling thread's domain state is `s`. Its record is read once: the key of a thread does
// not change while it yields. The checks of an interrupt's caller sit after the test for
// waiters, on the road of a hand-over only.
template <bool at_interrupt> static void thread_yield_in(velk_domain_state *s) {
  st_masterlock *m = &thread_table[s->id].thread_lock;
  // Nobody waits: the running thread goes on, at the cost of this one load.
  if (st_masterlock_waiters(m) == 0)
    return;
  velk_thread_t th = current_record();
  if constexpr (at_interrupt) {
    if (!may_yield_at_interrupt(th, s))
      return;
  }
  save_state(th, s);
  if (observing())
    yield_observed(th->identity, m, at_interrupt ? VELK_CAUSE_TICK : VELK_CAUSE_YIELD);
  else
    st_thread_yield(m);
  restore_state(th, s);
  // Signals that arrived while other threads ran must be seen by this thread's next safepoint.
  if (velk_check_pending_signals() != 0)
    velk_set_action_pending(s);
}

void thread_yield() {
  thread_yield_in<false>(velk_state);
}

VELK_EXPORT void velk_thread_interrupt_hook() {
  // The backup thread has no record: leave the request for the thread that runs managed code.
  if (velk_bt_is_self() != 0)
    return;
  velk_domain_state *s = velk_state;
  if (s == nullptr)
    misuse_fatal("velk_thread_interrupt_hook", "the calling thread is bound to no domain");
  uintnat expected = 1;
  // Strong and seq_cst: pairs with the tick thread's release store; each request yields once.
  // The hook is exported: called by native code before initialization there is no table to
  // yield through (tested only once a request is taken, off the path of a tick with none).
  if (s->requested_external_interrupt.compare_exchange_strong(
          expected, 0, std::memory_order_seq_cst, std::memory_order_seq_cst) &&
      threads_initialized.load(std::memory_order_seq_cst))
    thread_yield_in<true>(s);
}

VELK_EXPORT value velk_thread_yield(value) {
  require_initialized("velk_thread_yield");
  velk_process_pending_actions();
  thread_yield();
  return Val_unit;
}

// Scheduling: moving a thread's context between the domain state and its record, the
// blocking-section hooks, the root-scanning hook, and the hand-overs of interrupts and yields.
//
// A hand-over is a save by the outgoing thread, a release and an acquire of the master lock,
// and a restore by the incoming thread. Saves and restores run only in the master-lock holder,
// so the switched fields and active_thread need no lock of their own.
#include "internal.h"

// ---- Context switching ----------------------------------------------------------------------

// The twelve switched fields, copied in the same order both ways.
void save_runtime_state() {
  auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  velk_domain_state *s = velk_state;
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

void restore_runtime_state(velk_thread_t th) {
  velk_domain_state *s = velk_state;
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

void velk_thread_enter_blocking_section() {
  save_runtime_state();
  thread_lock_release(velk_state->id);
}

void velk_thread_leave_blocking_section() {
  auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  // The record names the domain: velk_state may belong to another thread's turn until then.
  thread_lock_acquire(th->domain_id);
  restore_runtime_state(th);
}

// ---- Root scanning
// -------------------------------------------------------------------------------

// The runtime scans the domain state, which holds the active thread's stack, local roots and
// registers; the other threads' are in their records. Descriptors and last exceptions live in
// every record, the active one's included.
void velk_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void *fdata,
                            velk_domain_state *domain_state) {
  velk_thread_t active = thread_table[domain_state->id].active_thread;
  if (active != nullptr) {
    velk_thread_t th = active;
    do {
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

void thread_yield() {
  st_masterlock *m = &thread_table[velk_state->id].thread_lock;
  // Nobody waits: the running thread goes on, at the cost of this one load.
  if (st_masterlock_waiters(m) == 0)
    return;
  save_runtime_state();
  st_thread_yield(m);
  restore_runtime_state(static_cast<velk_thread_t>(st_tls_get(velk_thread_key)));
  // Signals that arrived while other threads ran must be seen by this thread's next safepoint.
  if (velk_check_pending_signals() != 0)
    velk_set_action_pending(velk_state);
}

VELK_EXPORT void velk_thread_interrupt_hook() {
  // The backup thread has no record: leave the request for the thread that runs managed code.
  if (velk_bt_is_self() != 0)
    return;
  uintnat expected = 1;
  // Strong and seq_cst: pairs with the tick thread's release store; each request yields once.
  if (velk_state->requested_external_interrupt.compare_exchange_strong(
          expected, 0, std::memory_order_seq_cst, std::memory_order_seq_cst))
    thread_yield();
}

VELK_EXPORT value velk_thread_yield(value) {
  velk_process_pending_actions();
  thread_yield();
  return Val_unit;
}

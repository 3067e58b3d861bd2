// SPDX-License-Identifier: MIT
// Registration of OS threads that the runtime did not create. Such a thread always joins
// domain 0 and takes the same start and exit steps as a thread of managed code.
//
// Native code's contract: after velk_c_thread_register returns 1 the thread is inside a
// blocking section; it runs managed code only between velk_leave_blocking_section and the next
// velk_enter_blocking_section, and unregisters from inside a blocking section.
#include "internal.h"

// Undoes a registration that failed once the record was linked (no signal stack, or no
// descriptor): the thread holds domain 0's master lock, is its active thread and has a record
// without descriptor, which must not stay in the ring (joins and domain stop read every
// record's descriptor).
static void undo_registration(velk_thread_t th, velk__roots_block *roots) {
  // The raise did not reach a handler of the runtime: drop the roots of the frames it left.
  velk_state->local_roots = roots;
  save_runtime_state();
  velk_free_signal_stack(th->signal_stack);
  velk_thread_remove_and_free(th);
  st_tls_set(velk_thread_key, nullptr);
  thread_lock_release(0);
}

// A registering thread has no id until its descriptor is made, which needs domain 0's lock: it
// cannot be named when it starts to wait. Its wait is timed (if something observes) and
// reported once it is whole: STARTED, READY and RESUMED, with the times of its wait, come
// together after its descriptor is made, with the lock held (nothing of domain 0 runs in
// between). An observer never sees the window of a record without descriptor, and a
// registration that fails before its descriptor was never a thread to it.
VELK_EXPORT int velk_c_thread_register() {
  if (!threads_initialized.load(std::memory_order_seq_cst))
    return 0;
  if (st_tls_get(velk_thread_key) != nullptr)
    return 0;
  velk_init_domain_self(0);
  unnamed_wait wait{};
  if (observing())
    acquire_unnamed(&wait, 0);
  else
    thread_lock_acquire(0);
  if (create_tick_thread() != 0) {
    thread_lock_release(0);
    return 0;
  }
  velk_thread_t th = thread_alloc_and_add();
  if (th == nullptr) {
    thread_lock_release(0);
    return 0;
  }
  th->registered = true;
  thread_init_current(th);
  velk__roots_block *roots = velk_state->local_roots;
  if (th->signal_stack == nullptr) {
    // Native code can still be told: fail rather than run without one.
    undo_registration(th, roots);
    return 0;
  }
  try {
    th->descr = velk_thread_new_descriptor(Val_unit);
  } catch (...) {
    // Native code has no handler: the failure is reported through the result only.
    undo_registration(th, roots);
    return 0;
  }
  th->identity.id = Long_val(Field(th->descr, 0));
  th->identity.stats = thread_stats_take(th->identity.id, 0);
  report_named(th->identity, wait, VELK_CAUSE_REGISTERED);
  velk_enter_blocking_section_no_pending();
  return 1;
}

// Only a registered thread inside a blocking section may leave: a thread of managed code (or a
// domain's main thread) would have its live record freed under it, and a registered thread that
// holds the master lock would wait for ever for the lock it holds.
VELK_EXPORT int velk_c_thread_unregister() {
  // Before initialization the key is not ours: it may name another library's data.
  if (!threads_initialized.load(std::memory_order_seq_cst))
    return 0;
  auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  if (th == nullptr || !th->registered || !th->in_blocking_section)
    return 0;
  velk_leave_blocking_section();
  thread_detach_from_runtime();
  return 1;
}

// SPDX-License-Identifier: MIT
// Safepoints and blocking sections: the places where a domain's running thread lets others in.
//
// A domain runs managed code on the OS thread that holds its domain lock. The lock changes hands
// at blocking sections (through the enter and leave hooks, which a threads library replaces),
// at collections (a domain that sees a collection pending at a safepoint gives its lock to the
// collector until the collection is over), and on the backup thread (backup_thread.cpp).
//
// A safepoint, in this order: joins a pending collection (gc_pending, set by the collector under
// gc_state_mutex; collector.cpp), runs the interrupt hook if an interrupt is pending, runs the
// signal handlers if actions are pending. interrupt_pending and action_pending are consumed
// here only by the thread that holds the domain lock (see velk_domain_internal in internal.h).
//
// An allocation stops only for the first two. Signal handlers are managed code that may raise
// anything: they run where native code asks for them (velk_poll, velk_process_pending_actions,
// the start of a blocking section), never in the middle of an allocation, which raises nothing
// but Out_of_memory. Native code that allocates before it can take a raise (a native thread
// registering with a threads library, a hook half-way through its work) so loses nothing: the
// actions stay pending until the next safepoint that runs them.
//
// velk_enter_blocking_section is a safepoint, then the enter hook; the default hooks (no library
// loaded) mark the domain for its backup thread and give the lock up, and take it back the other
// way round. The enter and leave path is hot: each check on it is one load and one compare.
//
// Lock order: see internal.h. Here: the domain lock is given up before gc_state_mutex is waited
// for, and taken back after it is released.
#include <errno.h>

#include "internal.h"

namespace velk_rt {

namespace {

void default_enter_blocking_section() {
  velk_bt_exit_velk();
  velk_release_domain_lock();
}

void default_leave_blocking_section() {
  velk_bt_enter_velk();
  velk_acquire_domain_lock();
}

} // namespace

void join_pending_collection(velk_domain_state *s) {
  while (gc_pending.load(std::memory_order_acquire)) {
    domain_lock_release(s->internal);
    {
      Guard g(gc_state_mutex);
      while (gc_pending.load(std::memory_order_relaxed))
        gc_done_cv.wait(gc_state_mutex);
    }
    domain_lock_acquire(s->internal);
  }
}

void allocation_safepoint(velk_domain_state *s) {
  velk_domain_internal *d = s->internal;
  if (gc_pending.load(std::memory_order_acquire))
    join_pending_collection(s);
  if (d->interrupt_pending.load(std::memory_order_relaxed) != 0 &&
      d->interrupt_pending.exchange(0, std::memory_order_acq_rel) != 0) {
    void (*hook)(void) = velk_domain_external_interrupt_hook;
    if (hook != nullptr) {
      record(VELK_EV_EXTERNAL_INTERRUPT_HOOK, 0);
      hook();
    }
  }
}

void safepoint(velk_domain_state *s) {
  allocation_safepoint(s);
  velk_domain_internal *d = s->internal;
  if (d->action_pending.load(std::memory_order_relaxed) != 0) {
    d->action_pending.store(0, std::memory_order_relaxed);
    run_signal_handlers();
  }
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

void (*velk_enter_blocking_section_hook)(void) = default_enter_blocking_section;
void (*velk_leave_blocking_section_hook)(void) = default_leave_blocking_section;

void velk_poll(void) {
  safepoint(running_domain("velk_poll"));
}

void velk_process_pending_actions(void) {
  record(VELK_EV_PROCESS_PENDING_ACTIONS);
  safepoint(running_domain("velk_process_pending_actions"));
}

void velk_set_action_pending(velk_domain_state *dom) {
  record(VELK_EV_SET_ACTION_PENDING, reinterpret_cast<uintnat>(dom));
  dom->internal->action_pending.store(1, std::memory_order_release);
}

static void enter_hook(velk_domain_state *s) {
  record(VELK_EV_ENTER_BLOCKING_SECTION);
  velk_enter_blocking_section_hook();
  if (domain_lock_held_by_self(s->internal))
    fatal("velk_enter_blocking_section: the hook returned holding the lock of domain %d", s->id);
}

void velk_enter_blocking_section(void) {
  velk_domain_state *s = running_domain("velk_enter_blocking_section");
  safepoint(s);
  enter_hook(s);
}

void velk_enter_blocking_section_no_pending(void) {
  enter_hook(running_domain("velk_enter_blocking_section_no_pending"));
}

void velk_leave_blocking_section(void) {
  int saved_errno = errno;
  velk_domain_state *s = bound_domain("velk_leave_blocking_section");
  velk_leave_blocking_section_hook();
  if (!domain_lock_held_by_self(s->internal))
    fatal("velk_leave_blocking_section: the hook returned without the lock of domain %d", s->id);
  record(VELK_EV_LEAVE_BLOCKING_SECTION);
  // Signals that arrived meanwhile are handled at the next safepoint of this domain.
  if (signals_pending())
    s->internal->action_pending.store(1, std::memory_order_release);
  errno = saved_errno;
}

} // extern "C"

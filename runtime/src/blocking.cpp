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
// signal handlers if actions are pending. Both requests are bits of the domain word (internal.h),
// consumed here only by the thread that holds the domain lock. That no request and no wake-up is
// lost on these roads, and no domain runs while a collection copies, is checked exhaustively by
// tests/model/domain_word.pml (properties served, no_lost_wakeup, managed).
//
// An allocation stops only for the first two. Signal handlers are managed code that may raise
// anything: they run where native code asks for them (velk_poll, velk_process_pending_actions,
// the start of a blocking section), never in the middle of an allocation, which raises nothing
// but Out_of_memory. Native code that allocates before it can take a raise (a native thread
// registering with a threads library, a hook half-way through its work) so loses nothing: the
// actions stay pending until the next safepoint that runs them.
//
// A signal that arrives while the domain is outside managed code needs nothing at the leave:
// its C handler marks every domain's actions as pending after it has recorded the signal, a mark
// is cleared only by a safepoint that then runs every recorded handler (or, when one of them
// raises, marks the domains again for those after it: signals.cpp), and a domain starts with the
// mark set (domains.cpp).
//
// Both entries keep the caller's errno, whatever a signal handler at the safepoint or a hook
// does to it: native code wraps a system call in a section and reads errno after it.
//
// velk_enter_blocking_section is a safepoint, then the enter hook; the default hooks (no library
// loaded) mark the domain for its backup thread and give the lock up, and take it back the other
// way round. The enter and leave path is hot: when the caller holds the lock and nothing is
// pending, the domain word is the caller's self_id() alone, and one load and one compare tell
// it, the holder check included; each other check is one load and one compare.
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
    domain_lock_release(internal_of(s));
    perturb_at(VELK_PP_SP_JOIN_GC, s);
    {
      Guard g(gc_state_mutex);
      while (gc_pending.load(std::memory_order_relaxed)) {
        perturb_at(VELK_PP_SP_GC_WAIT, s);
        gc_done_cv.wait(gc_state_mutex);
        perturb_at(VELK_PP_SP_GC_WOKEN, s);
      }
    }
    perturb_at(VELK_PP_SP_JOINED_GC, s);
    domain_lock_acquire(internal_of(s));
  }
}

void allocation_safepoint(velk_domain_state *s) {
  velk_domain_internal *d = internal_of(s);
  perturb_at(VELK_PP_SP_GC_LOOK, s);
  if (gc_pending.load(std::memory_order_acquire))
    join_pending_collection(s);
  perturb_at(VELK_PP_SP_INTERRUPT, s);
  // Only a holder of the lock consumes the request, so the bit seen here is still there.
  if ((d->word.load(std::memory_order_relaxed) & DW_INTERRUPT) != 0) {
    perturb_at(VELK_PP_SP_INTERRUPT_TAKEN, s);
    // Acquire: pairs with the requester's release (velk_interrupt_self).
    d->word.fetch_and(~DW_INTERRUPT, std::memory_order_acquire);
    void (*hook)(void) = velk_domain_external_interrupt_hook;
    if (hook != nullptr) {
      record(VELK_EV_EXTERNAL_INTERRUPT_HOOK, 0);
      hook();
    }
  }
}

void safepoint(velk_domain_state *s) {
  allocation_safepoint(s);
  velk_domain_internal *d = internal_of(s);
  perturb_at(VELK_PP_SP_ACTION, s);
  if ((d->word.load(std::memory_order_relaxed) & DW_ACTION) != 0) {
    // Acquire: pairs with the release of whoever marked the actions.
    d->word.fetch_and(~DW_ACTION, std::memory_order_acquire);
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
  perturb_at(VELK_PP_SET_ACTION_PENDING, dom);
  // Release: pairs with the acquire of the safepoint that consumes the mark.
  internal_of(dom)->word.fetch_or(DW_ACTION, std::memory_order_release);
}

// Both entries' call of the enter hook. The caller's errno is kept across the hook, as the
// leave keeps it.
[[gnu::always_inline]] static inline void call_enter_hook(velk_domain_state *s) {
  int saved_errno = caller_errno();
  record(VELK_EV_ENTER_BLOCKING_SECTION);
  velk_enter_blocking_section_hook();
  if (domain_lock_held_by_self(internal_of(s)))
    fatal("velk_enter_blocking_section: the hook returned holding the lock of domain %d", s->id);
  caller_errno() = saved_errno;
}

// The start of a blocking section when the word is not the caller's plain hold, or a collection
// is pending: the caller must hold the lock, and the safepoint has something to do. Signal
// handlers may run there, and their calls set errno; native code that wraps a failed system
// call in the section reads errno right after it, so the safepoint leaves errno as it found it.
[[gnu::noinline]] static void enter_by_safepoint(velk_domain_state *s) {
  if (!domain_lock_held_by_self(internal_of(s)))
    fatal_not_holding("velk_enter_blocking_section", s);
  int saved_errno = caller_errno();
  safepoint(s);
  caller_errno() = saved_errno;
  call_enter_hook(s);
}

void velk_enter_blocking_section(void) {
  velk_domain_state *s = bound_domain("velk_enter_blocking_section");
  perturb_at(VELK_PP_ENTER_BLOCKING, s);
  // Relaxed: the owner bits equal self_id() only by the caller's own take; a request that
  // another thread sets meanwhile may be missed here, and is seen at the next safepoint, or by
  // the backup thread once the domain is outside. A pending collection seen here is joined by
  // the safepoint, whose own load of the flag is the acquire.
  if (__builtin_expect(internal_of(s)->word.load(std::memory_order_relaxed) == self_id() &&
                           !gc_pending.load(std::memory_order_relaxed),
                       1))
    call_enter_hook(s);
  else
    enter_by_safepoint(s);
}

void velk_enter_blocking_section_no_pending(void) {
  call_enter_hook(running_domain("velk_enter_blocking_section_no_pending"));
}

void velk_leave_blocking_section(void) {
  velk_domain_state *s = bound_domain("velk_leave_blocking_section");
  perturb_at(VELK_PP_LEAVE_BLOCKING, s);
  int saved_errno = caller_errno();
  velk_leave_blocking_section_hook();
  if (!domain_lock_held_by_self(internal_of(s)))
    fatal("velk_leave_blocking_section: the hook returned without the lock of domain %d", s->id);
  record(VELK_EV_LEAVE_BLOCKING_SECTION);
  caller_errno() = saved_errno;
}

} // extern "C"

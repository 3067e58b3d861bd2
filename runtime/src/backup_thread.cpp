// SPDX-License-Identifier: MIT
// The backup threads: each domain's bt, its mark (velk_bt_exit_velk, velk_bt_enter_velk) and
// interrupt requests (velk_interrupt_self).
//
// The backup thread (bt) of a domain lives from the domain's spawn (domain 0: the runtime's
// start-up) to its end, and serves the domain's interrupt requests while the domain is outside
// managed code. The domain's mark (velk_domain_internal::mark, DW_OUTSIDE from velk_bt_exit_velk
// to velk_bt_enter_velk) is a field of its own, which only the domain's threads write; what the
// bt looks at is the word's cue DW_OUTSIDE (internal.h), which every give-back of the domain lock
// copies from the mark and every take clears (locks.cpp), beside the request DW_INTERRUPT. The bt
// is:
//
//   idle      waits on bt_cv, under bt_mutex, until bt_stop, or the word shows the cue with a
//             request pending
//   taking    takes the domain lock, without bt_mutex (so that a thread holding the domain lock
//             can still take bt_mutex), but only while the word still shows the cue with the
//             request pending: it waits for the lock while that holds (only a thread without the
//             lock can set the cue on a held word), and gives up once it does not
//   serving   holds the domain lock, consumes the request, runs
//             velk_domain_external_interrupt_hook, gives the lock back
//
// The marks cost the word nothing: velk_bt_exit_velk and velk_bt_enter_velk are a load and a
// store of the mark when the caller holds the lock (the exit) or is about to take it (the entry),
// and the give-back and the take they go with carry the mark to and from the word in the
// compare-and-swap they make anyway. bt_mutex is taken only to wake the bt, when a request is
// pending as the cue is set or comes while it is there. A thread that marks the domain without
// holding its lock (an order the interface allows: the lock given back first) sets the cue itself,
// held by another thread or not, with a compare-and-swap that keeps whatever else is there; the
// holder's give-back then sets the cue again from the mark, which it reads after the word.
//
// Why the bt never holds the domain lock while the domain runs managed code: it takes it only
// with a compare-and-swap that sees the cue and the request in the word it changes. The cue is
// set by a give-back of the domain marked outside (or by a mark made without the lock), and the
// domain's thread comes back to managed code by a take, which clears it. Of the bt's take and
// that take, the later one in the word's modification order finds the lock held: if the domain's
// comes first, the bt's fails and it gives up (the domain serves the request itself at its next
// safepoint); if the bt's comes first, the domain's thread waits for the lock, which the bt gives
// back once the hook has returned. The bt may take the lock after velk_bt_enter_velk, before the
// domain's take, when a give-back read the mark just before the entry cleared it:
// velk_bt_enter_velk never waits; the take that follows waits instead. A give-back made after the
// entry leaves no cue: the bt then gives up, even if it was already waiting for the lock (a mark
// made without the lock lets it wait), and passes its wake-up on.
//
// Why an interrupt requested while the domain is outside managed code is never lost: the request
// (velk_interrupt_self) sets DW_INTERRUPT and reads the cue with one read-modify-write of the
// word, and the give-back that sets the cue (release_from, locks.cpp; the blocking section's fast
// give-back from the caller's plain hold cannot meet a request) reads DW_INTERRUPT with another.
// The later of the two reads the earlier's bit: either the give-back sees the request, or the
// request sees the cue. Whoever sees it takes bt_mutex and signals bt_cv; the bt tests its
// condition under bt_mutex, so the signal cannot fall between its test and its wait, and a bt
// that is taking or serving meanwhile tests its condition again before it waits. A request made
// while another thread holds the lock of a domain outside (the collector, or the bt itself) finds
// no cue, and the give-back of that holder, which sets it again, wakes the bt. A domain back in
// managed code before the bt took the lock consumes the request at its next safepoint: the bit
// stays in the word until a holder of the lock consumes it.
//
// Both are checked exhaustively by tests/model/domain_word.pml (properties bt_outside and
// served), with the marks made in each order the interface allows.
//
// Orderings: a request is a release, its consumption (here, or at a safepoint) an acquire, so
// that the hook sees what the requester wrote before it asked. The mark's loads and stores are
// relaxed: the word's modification order alone decides each race above, the domain's threads
// order their own marks (a threads library's master lock), and a holder's give-back reads a mark
// made before the give-back that its take paired with. The one mark a give-back could miss so is
// one made without the lock during the hold: its cue is set with a release that the give-back's
// look at the word (an acquire) pairs with, before it reads the mark.
//
// Shared state (the fields of velk_domain_internal, internal.h): the word, by atomic
// read-modify-writes; the mark by the domain's threads; bt_stop, bt_running and bt_thread under
// bt_mutex, with bt_cv waited on under it. is_backup_thread is each thread's own.
//
// Lock order: see internal.h. Here: the bt never waits for the domain lock while it holds its
// bt_mutex.
#include "internal.h"

namespace velk_rt {

namespace {

thread_local bool is_backup_thread VELK_TLS_MODEL = false;

static_assert(DW_OUTSIDE == 1, "velk_bt_is_in_blocking_section answers the mark itself");

// The word of a domain that the bt must serve: the cue, a request pending.
constexpr uintptr_t serve_mask = DW_OUTSIDE | DW_INTERRUPT;

void *backup_thread_main(void *arg) {
  auto *d = static_cast<velk_domain_internal *>(arg);
  check_thread_pointer("the backup thread");
  velk_state = d->state;
  is_backup_thread = true;
  d->bt_mutex.lock();
  for (;;) {
    perturb_at(VELK_PP_BT_LOOK, d);
    // Relaxed: bt_mutex orders this look after the change whose maker signalled bt_cv.
    while (!d->bt_stop && (d->word.load(std::memory_order_relaxed) & serve_mask) != serve_mask) {
      perturb_at(VELK_PP_BT_SLEEP, d);
      d->bt_cv.wait(d->bt_mutex);
      perturb_at(VELK_PP_BT_WOKEN, d);
    }
    if (d->bt_stop)
      break;
    d->bt_mutex.unlock();
    perturb_at(VELK_PP_BT_TAKE, d);
    if (domain_lock_acquire_while(d, serve_mask, serve_mask)) {
      perturb_at(VELK_PP_BT_SERVE, d);
      // Held, and taken while the request was there: only a holder consumes it. Acquire: pairs
      // with the requester's release.
      d->word.fetch_and(~DW_INTERRUPT, std::memory_order_acquire);
      void (*hook)(void) = velk_domain_external_interrupt_hook;
      if (hook != nullptr) {
        record(VELK_EV_EXTERNAL_INTERRUPT_HOOK, 1);
        hook();
      }
      perturb_at(VELK_PP_BT_SERVED, d);
      domain_lock_release(d);
    }
    d->bt_mutex.lock();
  }
  d->bt_mutex.unlock();
  return nullptr;
}

// The exit when the word is not the caller's plain hold with the domain unmarked: something is
// pending (the give-back will see it), the caller does not hold the lock, or the domain is
// outside already.
[[gnu::noinline]] void exit_slowly(velk_domain_internal *d, uintptr_t seen) {
  // Relaxed: see above (the mark's loads and stores).
  if (d->mark.load(std::memory_order_relaxed) != 0)
    fatal("velk_bt_exit_velk: domain %d is already outside managed code", d->state->id);
  d->mark.store(DW_OUTSIDE, std::memory_order_relaxed);
  // The holder's give-back sets the cue; the owner bits equal self_id() only by its own take.
  if ((seen & DW_OWNER) == self_id())
    return;
  // Without the lock: the cue now, whoever holds the lock. Release: a holder's give-back that
  // finds this cue reads the mark stored above (its acquire; it sets the cue again from it).
  while ((seen & DW_OUTSIDE) == 0 &&
         !d->word.compare_exchange_weak(seen, seen | DW_OUTSIDE, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
  if ((seen & (DW_OUTSIDE | DW_INTERRUPT)) == DW_INTERRUPT)
    wake_backup_thread(d);
}

// Out of line, and opaque to gcc's optimiser (which would find that it does not return and call
// it instead of jumping to it), so that the entry's path sets up no frame. clang has no noipa.
#if defined(__clang__)
#define VELK_OPAQUE_TO_CALLERS gnu::noinline
#else
#define VELK_OPAQUE_TO_CALLERS gnu::noipa
#endif
[[VELK_OPAQUE_TO_CALLERS, gnu::cold]] void enter_unmarked(velk_domain_internal *d) {
  fatal("velk_bt_enter_velk: domain %d is not outside managed code", d->state->id);
}

} // namespace

void wake_backup_thread(velk_domain_internal *d) {
  perturb_at(VELK_PP_BT_WAKE, d);
  Guard g(d->bt_mutex);
  // A domain without a bt (the forking domain of a forked child) has its interrupts served at
  // its next safepoint.
  if (d->bt_running)
    d->bt_cv.signal();
}

int start_backup_thread(velk_domain_internal *d) {
  Guard g(d->bt_mutex);
  d->bt_stop = false;
  int err = pthread_create(&d->bt_thread, nullptr, backup_thread_main, d);
  d->bt_running = err == 0;
  return err;
}

void stop_backup_thread(velk_domain_internal *d) {
  d->bt_mutex.lock();
  bool running = d->bt_running;
  d->bt_stop = true;
  d->bt_cv.signal();
  d->bt_mutex.unlock();
  perturb_at(VELK_PP_BT_STOP, d);
  if (running)
    pthread_join(d->bt_thread, nullptr);
  Guard g(d->bt_mutex);
  d->bt_running = false;
}

void domain_after_fork_child(velk_domain_state *s) {
  velk_domain_internal *d = internal_of(s);
  d->bt_cv.reinit();
  // No backup thread in the child, and none is started. The process may have forked from a
  // thread that is not its first one; such a child ends when its last thread ends, which a
  // runtime thread waiting for work would prevent for ever (and ThreadSanitizer forbids new
  // threads after a fork of several). An interrupt asked for while the domain is outside managed
  // code waits for its next safepoint.
  d->bt_running = false;
  d->bt_stop = false;
  // Interrupts asked for in the parent (its tick thread's) have nobody to ask for them here.
  d->word.fetch_and(~DW_INTERRUPT, std::memory_order_relaxed);
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

int velk_bt_is_in_blocking_section(void) {
  velk_domain_internal *d = internal_of(bound_domain("velk_bt_is_in_blocking_section"));
  perturb_at(VELK_PP_BT_IS_IN_BLOCKING, d);
  // Relaxed: the mark is changed by the domain's own threads, which hand the domain to one
  // another under locks of their own (a threads library's master lock) that order this look.
  // DW_OUTSIDE is 1: the mark is the answer.
  int answer = static_cast<int>(d->mark.load(std::memory_order_relaxed));
  record(VELK_EV_BT_IS_IN_BLOCKING_SECTION, static_cast<uintnat>(answer));
  return answer;
}

void velk_bt_enter_velk(void) {
  velk_domain_internal *d = internal_of(bound_domain("velk_bt_enter_velk"));
  record(VELK_EV_BT_ENTER_VELK);
  perturb_at(VELK_PP_BT_ENTER, d);
  // Relaxed: see above (the mark's loads and stores). The word is left alone: the take that
  // follows clears its cue, and a caller that holds the lock gives it back without it.
  if (__builtin_expect(d->mark.load(std::memory_order_relaxed) == 0, 0))
    enter_unmarked(d);
  else
    d->mark.store(0, std::memory_order_relaxed);
}

void velk_bt_exit_velk(void) {
  velk_domain_internal *d = internal_of(bound_domain("velk_bt_exit_velk"));
  record(VELK_EV_BT_EXIT_VELK);
  perturb_at(VELK_PP_BT_EXIT, d);
  // The caller's plain hold, the domain unmarked: the mark alone, which its give-back carries to
  // the word. Relaxed: see above (the mark's loads and stores).
  uintptr_t seen = d->word.load(std::memory_order_relaxed);
  if (__builtin_expect(((seen ^ self_id()) | d->mark.load(std::memory_order_relaxed)) != 0, 0))
    exit_slowly(d, seen);
  else
    d->mark.store(DW_OUTSIDE, std::memory_order_relaxed);
}

int velk_bt_is_self(void) {
  int answer = is_backup_thread ? 1 : 0;
  record(VELK_EV_BT_IS_SELF, static_cast<uintnat>(answer));
  return answer;
}

void velk_interrupt_self(void) {
  velk_domain_internal *d = internal_of(bound_domain("velk_interrupt_self"));
  record(VELK_EV_INTERRUPT_SELF);
  perturb_at(VELK_PP_INTERRUPT_REQUEST, d);
  // Release: pairs with the acquire of the holder that consumes the request (a safepoint, or
  // the bt), so that the hook sees what the requester wrote before it asked.
  if ((d->word.fetch_or(DW_INTERRUPT, std::memory_order_release) & DW_OUTSIDE) != 0)
    wake_backup_thread(d);
}

} // extern "C"

// SPDX-License-Identifier: MIT
// The backup threads: each domain's bt, its mark (velk_bt_exit_velk, velk_bt_enter_velk) and
// interrupt requests (velk_interrupt_self).
//
// The backup thread (bt) of a domain lives from the domain's spawn (domain 0: the runtime's
// start-up) to its end, and serves the domain's interrupt requests while the domain is marked
// as outside managed code (between velk_bt_exit_velk and velk_bt_enter_velk). The mark is
// DW_OUTSIDE and a request DW_INTERRUPT, both in the domain word (internal.h), beside the
// domain lock. The bt is:
//
//   idle      waits on bt_cv, under bt_mutex, until bt_stop, or the word shows the domain outside
//             with a request pending
//   taking    takes the domain lock, without bt_mutex (so that a thread holding the domain lock
//             can still take bt_mutex), but only while the word still shows the domain outside
//             with the request pending: it waits for the lock while that holds, and gives up
//             once it does not
//   serving   holds the domain lock, consumes the request, runs
//             velk_domain_external_interrupt_hook, gives the lock back
//
// Each mark is one compare-and-swap on the word, from its usual value (the exit from the
// holder's self_id(), the entry from a free lock with the mark alone) when nothing is pending;
// bt_mutex is taken only to wake the bt, when a request is pending as the domain goes outside
// or comes while it is outside.
//
// Why the bt never takes the domain lock after the domain went back to managed code: it takes
// it with a compare-and-swap that sees DW_OUTSIDE and DW_INTERRUPT in the word it changes, and
// velk_bt_enter_velk clears DW_OUTSIDE with a read-modify-write of the same word. Of the two,
// the later one in the word's modification order reads the earlier one's result: if the entry
// comes first, the bt's take fails and it gives up (the domain serves the request itself); if
// the take comes first, the entry clears the mark of a domain whose lock the bt holds, and its
// caller then waits for the lock, which the bt gives back once the hook has returned. So the bt
// holds the lock only if it took it while the domain was outside: never while the domain runs
// managed code.
//
// Why an interrupt requested while the domain is outside managed code is never lost: the request
// (velk_interrupt_self) sets DW_INTERRUPT and reads the mark with one read-modify-write of the
// word, and the exit (velk_bt_exit_velk) sets DW_OUTSIDE and reads DW_INTERRUPT with another.
// The later of the two reads the earlier's bit: either the exit sees the request, or the
// request sees the domain outside. Whoever sees it takes bt_mutex and signals bt_cv; the bt
// tests its condition under bt_mutex, so the signal cannot fall between its test and its wait,
// and a bt that is taking or serving meanwhile tests its condition again before it waits. A
// domain back in managed code before the bt took the lock consumes the request at its next
// safepoint: the bit stays in the word until a holder of the lock consumes it.
//
// Both are checked exhaustively by tests/model/domain_word.pml (properties bt_outside and
// served).
//
// Orderings: a request is a release, its consumption (here, or at a safepoint) an acquire, so
// that the hook sees what the requester wrote before it asked. The mark's changes are relaxed:
// the word's modification order alone decides each race above, and what a domain hands to its
// bt goes with the domain lock (its give-back and the bt's take).
//
// Shared state (the fields of velk_domain_internal, internal.h): the word, by atomic
// read-modify-writes; bt_stop, bt_running and bt_thread under bt_mutex, with bt_cv waited on
// under it. is_backup_thread is each thread's own.
//
// Lock order: see internal.h. Here: the bt never waits for the domain lock while it holds its
// bt_mutex.
#include "internal.h"

namespace velk_rt {

namespace {

thread_local bool is_backup_thread VELK_TLS_MODEL = false;

// The word of a domain that the bt must serve: outside managed code, a request pending.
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

void wake_backup_thread(velk_domain_internal *d) {
  perturb_at(VELK_PP_BT_WAKE, d);
  Guard g(d->bt_mutex);
  // A domain without a bt (the forking domain of a forked child) has its interrupts served at
  // its next safepoint.
  if (d->bt_running)
    d->bt_cv.signal();
}

// The exit when the word is not the caller's plain hold: something is pending (a request, which
// the bt is woken for; actions; a sleeper), the caller does not hold the lock, or the domain is
// outside already.
[[gnu::noinline]] void exit_slowly(velk_domain_internal *d, uintptr_t seen) {
  do {
    if ((seen & DW_OUTSIDE) != 0)
      fatal("velk_bt_exit_velk: domain %d is already outside managed code", d->state->id);
    // Relaxed: see above (the mark's changes).
  } while (!d->word.compare_exchange_weak(seen, seen | DW_OUTSIDE, std::memory_order_relaxed));
  if ((seen & DW_INTERRUPT) != 0)
    wake_backup_thread(d);
}

// The entry when the word is not a free lock with the mark alone: the bt holds the lock, or a
// request or actions are pending (they stay, for the next safepoint), or the domain is not
// outside at all.
[[gnu::noinline]] void enter_slowly(velk_domain_internal *d, uintptr_t seen) {
  do {
    if ((seen & DW_OUTSIDE) == 0)
      fatal("velk_bt_enter_velk: domain %d is not outside managed code", d->state->id);
    // Relaxed: see above (the mark's changes).
  } while (!d->word.compare_exchange_weak(seen, seen & ~DW_OUTSIDE, std::memory_order_relaxed));
}

} // namespace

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
  int answer = static_cast<int>(d->word.load(std::memory_order_relaxed) & DW_OUTSIDE);
  record(VELK_EV_BT_IS_IN_BLOCKING_SECTION, static_cast<uintnat>(answer));
  return answer;
}

void velk_bt_enter_velk(void) {
  velk_domain_internal *d = internal_of(bound_domain("velk_bt_enter_velk"));
  record(VELK_EV_BT_ENTER_VELK);
  perturb_at(VELK_PP_BT_ENTER, d);
  uintptr_t seen = DW_OUTSIDE;
  // Relaxed: see above (the mark's changes).
  if (__builtin_expect(!d->word.compare_exchange_strong(seen, 0, std::memory_order_relaxed), 0))
    enter_slowly(d, seen);
}

void velk_bt_exit_velk(void) {
  velk_domain_internal *d = internal_of(bound_domain("velk_bt_exit_velk"));
  record(VELK_EV_BT_EXIT_VELK);
  perturb_at(VELK_PP_BT_EXIT, d);
  uintptr_t seen = self_id();
  // Relaxed: see above (the mark's changes).
  if (__builtin_expect(
          !d->word.compare_exchange_strong(seen, seen + DW_OUTSIDE, std::memory_order_relaxed), 0))
    exit_slowly(d, seen);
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

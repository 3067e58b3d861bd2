// SPDX-License-Identifier: MIT
// The backup threads: each domain's bt, its marks (velk_bt_exit_velk, velk_bt_enter_velk) and
// interrupt requests (velk_interrupt_self).
//
// The backup thread (bt) of a domain lives from the domain's spawn (domain 0: the runtime's
// start-up) to its end, and serves the domain's interrupt requests while the domain is
// marked as outside managed code (between velk_bt_exit_velk and velk_bt_enter_velk). The mark
// is the atomic in_blocking (a bt_mark); the bt itself, when it exists, is:
//
//   idle      waits on bt_cv, under bt_mutex, until bt_stop, or in_blocking is OUTSIDE while
//             interrupt_pending is set
//   claiming  it turned in_blocking from OUTSIDE to CLAIMED and is taking the domain lock,
//             without bt_mutex (so that a thread holding the domain lock can still take
//             bt_mutex); once it holds the lock it turns CLAIMED back to OUTSIDE under
//             bt_mutex and broadcasts bt_claim_cv
//   serving   holds the domain lock, runs velk_domain_external_interrupt_hook, gives it back
//
// A blocking section marks and unmarks with one atomic read-modify-write each and takes
// bt_mutex only when there is something to do: an interrupt is pending on exit (the bt must be
// woken), or a claim is in progress on entry (the caller must wait for it to complete).
//
// Why the bt never takes the domain lock after the domain went back to managed code: the bt
// takes it only after its compare-and-swap OUTSIDE -> CLAIMED succeeded, and velk_bt_enter_velk
// returns only after its own compare-and-swap OUTSIDE -> IN_VELK succeeded. Both are on the
// one word, so one of them comes first in its modification order. If the entry's comes first,
// the bt's fails (it reads IN_VELK) and the bt goes back to waiting. If the bt's comes first,
// the entry reads CLAIMED and waits until the bt, already holding the domain lock, has turned the
// word back to OUTSIDE; only then does its own compare-and-swap succeed, and its caller waits
// for the lock, which the bt gives back once the hook has returned.
//
// Why an interrupt requested while the domain is outside managed code is never lost: the
// requester (velk_interrupt_self) stores interrupt_pending, then loads in_blocking; the exit
// (velk_bt_exit_velk) exchanges in_blocking, then loads interrupt_pending. All four are
// sequentially consistent, so in their single total order one thread's store precedes the
// other's load: either the exit sees the request, or the requester sees the domain outside
// (or already claimed, or back in managed code). Whoever sees it takes bt_mutex and signals
// bt_cv; the bt tests its condition under bt_mutex, so the signal cannot fall between its test
// and its wait. A bt that is claiming or serving meanwhile tests
// its condition again before it waits, and finds the request. A domain back in managed code (the
// bt's claim failed, or nobody woke it) consumes the request at its next safepoint.
//
// Shared state (the fields of velk_domain_internal, internal.h): in_blocking as above, by atomic
// read-modify-writes but for the bt's store back to OUTSIDE, made under bt_mutex; bt_stop,
// bt_running and bt_thread under bt_mutex, with bt_cv and bt_claim_cv waited on under
// it; interrupt_pending set by any thread, consumed (exchanged to 0) by the holder of the domain
// lock: the bt while serving, or the domain's own thread at a safepoint (blocking.cpp).
// is_backup_thread is each thread's own.
//
// Lock order: see internal.h. Here: the bt never waits for the domain lock while it holds its
// bt_mutex.
#include "internal.h"

namespace velk_rt {

namespace {

thread_local bool is_backup_thread VELK_TLS_MODEL = false;

void *backup_thread_main(void *arg) {
  auto *d = static_cast<velk_domain_internal *>(arg);
  velk_state = d->state;
  is_backup_thread = true;
  d->bt_mutex.lock();
  for (;;) {
    while (!d->bt_stop && !(d->in_blocking.load(std::memory_order_acquire) == BT_OUTSIDE &&
                            d->interrupt_pending.load(std::memory_order_acquire) != 0))
      d->bt_cv.wait(d->bt_mutex);
    if (d->bt_stop)
      break;
    int mark = BT_OUTSIDE;
    // Seq_cst: pairs with velk_bt_enter_velk's compare-and-swap on the same word (see above).
    // A failure means the domain went back to managed code: it serves the request itself.
    if (!d->in_blocking.compare_exchange_strong(mark, BT_CLAIMED, std::memory_order_seq_cst))
      continue;
    d->bt_mutex.unlock();
    domain_lock_acquire(d);
    d->bt_mutex.lock();
    d->in_blocking.store(BT_OUTSIDE, std::memory_order_seq_cst);
    d->bt_claim_cv.broadcast();
    d->bt_mutex.unlock();
    if (d->interrupt_pending.exchange(0, std::memory_order_acq_rel) != 0) {
      void (*hook)(void) = velk_domain_external_interrupt_hook;
      if (hook != nullptr) {
        record(VELK_EV_EXTERNAL_INTERRUPT_HOOK, 1);
        hook();
      }
    }
    domain_lock_release(d);
    d->bt_mutex.lock();
  }
  d->bt_mutex.unlock();
  return nullptr;
}

} // namespace

int start_backup_thread(velk_domain_internal *d) {
  Guard g(d->bt_mutex);
  d->bt_stop = false;
  int err = pthread_create(&d->bt_thread, nullptr, backup_thread_main, d);
  d->bt_running = err == 0;
  return err;
}

namespace {

// An interrupt is pending while the domain is outside managed code: the bt must serve it. A
// domain without one (the forking domain of a forked child, or a domain past its end) has its
// interrupts served at its next safepoint.
void wake_backup_thread(velk_domain_internal *d) {
  Guard g(d->bt_mutex);
  if (d->bt_running)
    d->bt_cv.signal();
}

void bt_exit(velk_domain_internal *d) {
  // Seq_cst, like the load that follows: pairs with velk_interrupt_self's store and load.
  if (d->in_blocking.exchange(BT_OUTSIDE, std::memory_order_seq_cst) != BT_IN_VELK)
    fatal("velk_bt_exit_velk: domain %d is already outside managed code", d->state->id);
  if (d->interrupt_pending.load(std::memory_order_seq_cst) != 0)
    wake_backup_thread(d);
}

void bt_enter(velk_domain_internal *d) {
  int mark = BT_OUTSIDE;
  // Seq_cst: pairs with the backup thread's claim on the same word.
  if (d->in_blocking.compare_exchange_strong(mark, BT_IN_VELK, std::memory_order_seq_cst))
    return;
  if (mark == BT_IN_VELK)
    fatal("velk_bt_enter_velk: domain %d is not outside managed code", d->state->id);
  // The backup thread is taking the domain lock: it must have it before the domain goes back.
  Guard g(d->bt_mutex);
  while (d->in_blocking.load(std::memory_order_seq_cst) == BT_CLAIMED)
    d->bt_claim_cv.wait(d->bt_mutex);
  mark = BT_OUTSIDE;
  // Cannot fail: the claim is over, and only this domain's own thread marks it otherwise.
  d->in_blocking.compare_exchange_strong(mark, BT_IN_VELK, std::memory_order_seq_cst);
}

} // namespace

void stop_backup_thread(velk_domain_internal *d) {
  d->bt_mutex.lock();
  bool running = d->bt_running;
  d->bt_stop = true;
  d->bt_cv.signal();
  d->bt_mutex.unlock();
  if (running)
    pthread_join(d->bt_thread, nullptr);
  Guard g(d->bt_mutex);
  d->bt_running = false;
}

void domain_after_fork_child(velk_domain_state *s) {
  velk_domain_internal *d = s->internal;
  d->bt_cv.reinit();
  d->bt_claim_cv.reinit();
  // No backup thread in the child, and none is started. The process may have forked from a
  // thread that is not its first one; such a child ends when its last thread ends, which a
  // runtime thread waiting for work would prevent for ever (and ThreadSanitizer forbids new
  // threads after a fork of several). An interrupt asked for while the domain is outside managed
  // code waits for its next safepoint.
  d->bt_running = false;
  d->bt_stop = false;
  // Interrupts asked for in the parent (its tick thread's) have nobody to ask for them here.
  d->interrupt_pending.store(0, std::memory_order_relaxed);
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

int velk_bt_is_in_blocking_section(void) {
  velk_domain_state *s = bound_domain("velk_bt_is_in_blocking_section");
  int answer = s->internal->in_blocking.load(std::memory_order_acquire) != BT_IN_VELK ? 1 : 0;
  record(VELK_EV_BT_IS_IN_BLOCKING_SECTION, static_cast<uintnat>(answer));
  return answer;
}

void velk_bt_enter_velk(void) {
  velk_domain_state *s = bound_domain("velk_bt_enter_velk");
  record(VELK_EV_BT_ENTER_VELK);
  bt_enter(s->internal);
}

void velk_bt_exit_velk(void) {
  velk_domain_state *s = bound_domain("velk_bt_exit_velk");
  record(VELK_EV_BT_EXIT_VELK);
  bt_exit(s->internal);
}

int velk_bt_is_self(void) {
  int answer = is_backup_thread ? 1 : 0;
  record(VELK_EV_BT_IS_SELF, static_cast<uintnat>(answer));
  return answer;
}

void velk_interrupt_self(void) {
  velk_domain_state *s = bound_domain("velk_interrupt_self");
  velk_domain_internal *d = s->internal;
  record(VELK_EV_INTERRUPT_SELF);
  // Seq_cst, like the load that follows: pairs with velk_bt_exit_velk's exchange and load, and
  // releases to the acquire of the next safepoint or of the backup thread's exchange.
  d->interrupt_pending.store(1, std::memory_order_seq_cst);
  if (d->in_blocking.load(std::memory_order_seq_cst) == BT_OUTSIDE)
    wake_backup_thread(d);
}

} // extern "C"

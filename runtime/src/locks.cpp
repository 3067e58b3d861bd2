// SPDX-License-Identifier: MIT
// The runtime's locks (internal.h, "Locks"): the domain lock, and the out-of-line parts of Mutex
// and CondVar.
//
// The domain lock is the owner part of the domain word (internal.h): the holder's self_id(), or 0
// while it is free. Every change is a compare-and-swap that keeps the word's requests (which other
// threads change meanwhile), and carries the backup thread's cue DW_OUTSIDE:
//
//   take       owner 0 -> self, acquire ordering, clearing DW_OUTSIDE: the backup thread takes
//              the lock again only after the next give-back of the domain outside
//   give back  owner self -> 0, release ordering, clearing DW_SLEEPER and setting DW_OUTSIDE to
//              the domain's mark (velk_domain_internal::mark, read at each try); if the sleeper
//              mark was there, wake one sleeper; if it sets DW_OUTSIDE over a pending request
//              that found no cue, wake the backup thread
//   wait       with the lock held by another: set DW_SLEEPER, then sleep on the word (a futex on
//              its low 32 bits, which hold the flags) for as long as its low half is what the
//              sleeper saw; look again when woken
//
// The taking compare-and-swap pairs with the last give-back (acquire with release), so whatever
// a holder wrote is seen by the next one, the domain's mark among it. When nothing is pending,
// taking the lock is one load and one compare-and-swap from the word loaded (0 after a give-back
// in managed code, DW_OUTSIDE after a blocking section's) to self, and giving it back one
// compare-and-swap from self to the domain's mark: so a blocking section's exit and entry of the
// mark (backup_thread.cpp) cost the word nothing, and a round trip makes two read-modify-writes
// of it. Anything else goes through the loops below.
//
// Why the cue is right: it is set only by a give-back made while the domain is marked outside (or
// by a thread without the lock that marks it, backup_thread.cpp), and cleared by the next take,
// whoever makes it, and by a give-back made once the domain is no longer marked. The domain's mark
// may change while another thread holds the lock (a thread of the domain clears it on its way
// back, before it waits for the lock): a give-back that reads it just before sets the cue, and
// the domain's take, which follows, clears it; one that reads it after leaves no cue. So the
// backup thread, which takes the lock only with the cue in the word it changes, holds it only
// between a give-back of the domain outside and the take by which the domain comes back (proofs
// in backup_thread.cpp).
//
// Why no sleeper sleeps for ever: the kernel puts a thread to sleep only while the word's low half
// is what it saw after setting DW_SLEEPER, so only while the sleeper mark is there (a low half with
// another owner's bits but the same flags would still carry it). The give-back that clears it comes
// later in the word's modification order and wakes one thread. A thread woken so takes the lock
// with the sleeper mark set again, since others may still sleep: the sleeper mark can outlive its
// sleepers (at worst one needless wake-up call), but no sleeper outlives it. A thread that waits
// only while a condition holds (the backup thread, domain_lock_acquire_while) and gives up after a
// sleep passes a wake-up on, since the one it took may have been another sleeper's. A change of the
// word between a thread's look and its sleep makes the sleep return at once (the kernel sees
// another word) and it looks again; one made while it sleeps is seen when the next give-back wakes
// it. Checked exhaustively, with the backup thread, the collector, a slot's reuse and fork around
// the lock, by tests/model/domain_word.pml (properties mutex, no_lost_wakeup, no_deadlock,
// bt_outside, served).
//
// The lock is not tied to a thread, so one thread (the collector) can hold several domains'
// locks. Its owner bits tell a thread whether it holds it: acquiring twice and giving back a
// lock the caller does not hold are fatal, found on the slow paths (the fast compare-and-swap
// fails for both). The futex calls keep the caller's errno: they are made on behalf of callers
// that asked for no system call (an allocation, a poll, the end of a blocking section).
//
// velk_acquire_domain_lock, velk_release_domain_lock and velk_reset_domain_lock are the
// interface's checked entries to it; the runtime itself (the collector, safepoints, a domain's
// start and end, the backup thread) calls domain_lock_acquire, domain_lock_acquire_while and
// domain_lock_release.
//
// Lock order: see internal.h. The domain lock is never waited for while domains_mutex or a
// bt_mutex is held.
#include <errno.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace velk_rt {

void Mutex::reinit() {
  if (pthread_mutex_init(&m_, nullptr) != 0) {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    memcpy(&m_, &fresh, sizeof m_);
  }
}

bool CondVar::wait_until(Mutex &m, const timespec &deadline) {
  return pthread_cond_clockwait(&c_, m.native(), CLOCK_MONOTONIC, &deadline) != ETIMEDOUT;
}

void CondVar::reinit() {
  if (pthread_cond_init(&c_, nullptr) != 0) {
    pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
    memcpy(&c_, &fresh, sizeof c_);
  }
}

namespace {

static_assert(std::atomic<uintptr_t>::is_always_lock_free && sizeof(uintptr_t) >= 4,
              "the domain word is a lock-free word with a futex in it");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the futex is the low half of the domain word, at its address");

uint32_t *futex_word(velk_domain_internal *d) {
  return reinterpret_cast<uint32_t *>(&d->word);
}

void futex_wait(velk_domain_internal *d, uintptr_t seen) {
  int saved_errno = errno;
  syscall(SYS_futex, futex_word(d), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(seen), nullptr,
          nullptr, 0);
  errno = saved_errno;
}

void futex_wake_one(velk_domain_internal *d) {
  int saved_errno = errno;
  syscall(SYS_futex, futex_word(d), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  errno = saved_errno;
}

// Every take of the lock that did not succeed at once: `seen` is the word as the caller last saw
// it. Waits as long as (word & mask) == want; false if it gives up.
[[gnu::noinline]] bool acquire_from(velk_domain_internal *d, uintptr_t seen, uintptr_t mask,
                                    uintptr_t want) {
  const uintptr_t self = self_id();
  bool slept = false;
  for (;;) {
    perturb_at(VELK_PP_DL_LOOK, d);
    if ((seen & mask) != want) {
      perturb_at(VELK_PP_DL_GIVE_UP, d);
      if (slept)
        futex_wake_one(d);
      return false;
    }
    if ((seen & DW_OWNER) == 0) {
      // Acquire: pairs with the release of the last give-back.
      if (d->word.compare_exchange_weak(seen,
                                        (seen & ~DW_OUTSIDE) | self | (slept ? DW_SLEEPER : 0),
                                        std::memory_order_acquire, std::memory_order_relaxed))
        return true;
      continue;
    }
    if ((seen & DW_OWNER) == self)
      fatal("velk_acquire_domain_lock: the calling thread already holds the lock of domain %d",
            d->state->id);
    perturb_at(VELK_PP_DL_MARK_SLEEPER, d);
    // Relaxed: the mark orders nothing; the kernel's look at the word decides the sleep.
    if ((seen & DW_SLEEPER) == 0 &&
        !d->word.compare_exchange_weak(seen, seen | DW_SLEEPER, std::memory_order_relaxed))
      continue;
    perturb_at(VELK_PP_DL_SLEEP, d);
    futex_wait(d, seen | DW_SLEEPER);
    perturb_at(VELK_PP_DL_WOKEN, d);
    slept = true;
    seen = d->word.load(std::memory_order_relaxed);
  }
}

// Every give-back that did not succeed at once.
[[gnu::noinline]] void release_from(velk_domain_internal *d, uintptr_t seen) {
  const uintptr_t self = self_id();
  uintptr_t mark;
  do {
    if ((seen & DW_OWNER) != self)
      fatal("velk_release_domain_lock: the calling thread does not hold the lock of domain %d",
            d->state->id);
    // Relaxed: the holder's own exit, or one that the word's acquire loads order before this (the
    // give-back that the holder's take paired with, or a mark made without the lock, whose cue
    // the word we saw holds); a change it misses is the domain's way back, before its own take.
    mark = d->mark.load(std::memory_order_relaxed);
    // Release: pairs with the acquire of the next take. Acquire on failure: the word seen may
    // hold a cue that a mark made without the lock set (exit_slowly), whose mark the next try
    // must read.
  } while (!d->word.compare_exchange_weak(seen,
                                          (seen & ~(DW_OWNER | DW_SLEEPER | DW_OUTSIDE)) | mark,
                                          std::memory_order_release, std::memory_order_acquire));
  if ((seen & DW_SLEEPER) != 0) {
    perturb_at(VELK_PP_DL_WAKE, d);
    futex_wake_one(d);
  }
  // The cue set over a request that found none: nobody has woken the backup thread for it.
  if (mark != 0 && (seen & (DW_OUTSIDE | DW_INTERRUPT)) == DW_INTERRUPT)
    wake_backup_thread(d);
}

// The take: at once when the word is free with nothing pending but the cue, else by the slow
// path. Inline in both entries, the runtime's own and the exported one.
inline void take_lock(velk_domain_internal *d) {
  perturb_at(VELK_PP_DL_TAKE, d);
  uintptr_t seen = d->word.load(std::memory_order_relaxed);
  // Acquire: pairs with the release of the last give-back.
  if (__builtin_expect(seen <= DW_OUTSIDE, 1) &&
      __builtin_expect(d->word.compare_exchange_strong(seen, self_id(), std::memory_order_acquire,
                                                       std::memory_order_relaxed),
                       1))
    return;
  acquire_from(d, seen, 0, 0);
}

} // namespace

void domain_lock_acquire(velk_domain_internal *d) {
  take_lock(d);
}

bool domain_lock_acquire_while(velk_domain_internal *d, uintptr_t mask, uintptr_t want) {
  return acquire_from(d, d->word.load(std::memory_order_relaxed), mask, want);
}

void domain_lock_release(velk_domain_internal *d) {
  perturb_at(VELK_PP_DL_RELEASE, d);
  // Acquire: see release_from (a cue set without the lock).
  release_from(d, d->word.load(std::memory_order_acquire));
}

intptr_t errno_offset = 0;

void check_thread_pointer(const char *who) {
  if ((self_id() & DW_FLAGS) != 0)
    fatal("%s: the thread pointer %p is not aligned to %zu bytes", who,
          reinterpret_cast<void *>(self_id()), static_cast<size_t>(DW_FLAGS + 1));
  if (&caller_errno() != &errno)
    fatal("%s: errno is not at the offset from the thread pointer that the runtime's start-up "
          "found",
          who);
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

void velk_acquire_domain_lock(void) {
  take_lock(internal_of(bound_domain("velk_acquire_domain_lock")));
  record(VELK_EV_ACQUIRE_DOMAIN_LOCK);
}

void velk_release_domain_lock(void) {
  velk_domain_internal *d = internal_of(bound_domain("velk_release_domain_lock"));
  record(VELK_EV_RELEASE_DOMAIN_LOCK);
  perturb_at(VELK_PP_DL_RELEASE, d);
  // The word is the caller's plain hold when nothing is pending: the give-back leaves the domain's
  // mark in it as the cue (a blocking section's, or 0 when another thread takes the domain over).
  // Relaxed, release, acquire on failure: see release_from.
  uintptr_t seen = self_id();
  if (__builtin_expect(
          !d->word.compare_exchange_strong(seen, d->mark.load(std::memory_order_relaxed),
                                           std::memory_order_release, std::memory_order_acquire),
          0))
    release_from(d, seen);
}

void velk_reset_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_reset_domain_lock");
  velk_domain_internal *d = internal_of(s);
  perturb_at(VELK_PP_DL_RESET, s);
  // In a forked child the calling thread is the only one: the lock is made free, and the marks of
  // sleepers that were the parent's threads go with it, as does the domain's mark. Pending actions
  // stay pending.
  d->word.fetch_and(DW_ACTION, std::memory_order_relaxed);
  d->mark.store(0, std::memory_order_relaxed);
  record(VELK_EV_RESET_DOMAIN_LOCK);
}

int velk_domain_lock_held_by_self(void) {
  velk_domain_state *s = velk_state;
  return s != nullptr && domain_lock_held_by_self(internal_of(s)) ? 1 : 0;
}

} // extern "C"

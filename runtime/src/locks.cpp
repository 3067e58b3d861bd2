// SPDX-License-Identifier: MIT
// The runtime's locks (internal.h, "Locks"): the domain lock, and the out-of-line parts of Mutex
// and CondVar.
//
// The domain lock is one futex word and an owner word (DomainLock, where who may change each
// is said). Taking it free is one compare-and-swap, giving it back one exchange; only a thread
// that finds it held sleeps, on the word itself, after marking it as having a sleeper (2), and a
// release that finds the mark wakes one thread. A thread that wakes takes the lock marked again,
// since others may still sleep: the mark can outlive its sleepers, which costs at worst one
// needless wake-up call, but never a sleeper without the mark. The word pairs acquire (every
// take) with release (every give-back), so whatever a holder wrote is seen by the next one.
//
// velk_acquire_domain_lock, velk_release_domain_lock and velk_reset_domain_lock are the
// interface's checked entries to it; the runtime itself (the collector, safepoints, a domain's
// start and end, the backup thread) calls domain_lock_acquire and domain_lock_release.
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

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the domain lock's word is a futex");

uint32_t *futex_word(DomainLock &l) {
  return reinterpret_cast<uint32_t *>(&l.word);
}

// The futex calls are made on behalf of callers that asked for no system call (an allocation, a
// poll, a blocking section's end) and may read errno afterwards: each keeps errno as it was.
void futex_wait(DomainLock &l, uint32_t expected) {
  int saved_errno = errno;
  syscall(SYS_futex, futex_word(l), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  errno = saved_errno;
}

void futex_wake_one(DomainLock &l) {
  int saved_errno = errno;
  syscall(SYS_futex, futex_word(l), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  errno = saved_errno;
}

} // namespace

void domain_lock_acquire(velk_domain_internal *d) {
  DomainLock &l = d->lock;
  uint32_t seen = 0;
  // Acquire, here and below: pairs with the release exchange of the holder that freed it.
  if (!l.word.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    // Held: mark it as having a sleeper, and sleep until a release finds the mark and wakes one
    // thread. Every thread that wakes takes the lock marked as well, since others may still
    // sleep; at worst a release makes one needless wake-up call.
    if (seen != 2)
      seen = l.word.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      futex_wait(l, 2);
      seen = l.word.exchange(2, std::memory_order_acquire);
    }
  }
  l.owner.store(self_id(), std::memory_order_relaxed);
}

void domain_lock_release(velk_domain_internal *d) {
  DomainLock &l = d->lock;
  l.owner.store(0, std::memory_order_relaxed);
  // Release: pairs with the acquire of the next holder.
  if (l.word.exchange(0, std::memory_order_release) == 2)
    futex_wake_one(l);
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

void velk_acquire_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_acquire_domain_lock");
  if (domain_lock_held_by_self(s->internal))
    fatal("velk_acquire_domain_lock: the calling thread already holds the lock of domain %d",
          s->id);
  domain_lock_acquire(s->internal);
  record(VELK_EV_ACQUIRE_DOMAIN_LOCK);
}

void velk_release_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_release_domain_lock");
  if (!domain_lock_held_by_self(s->internal))
    fatal("velk_release_domain_lock: the calling thread does not hold the lock of domain %d",
          s->id);
  record(VELK_EV_RELEASE_DOMAIN_LOCK);
  domain_lock_release(s->internal);
}

void velk_reset_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_reset_domain_lock");
  DomainLock &l = s->internal->lock;
  // In a forked child the calling thread is the only one: the threads that held the lock or
  // slept on it in the parent do not exist here, so the lock is simply made free.
  l.owner.store(0, std::memory_order_relaxed);
  l.word.store(0, std::memory_order_relaxed);
  record(VELK_EV_RESET_DOMAIN_LOCK);
}

int velk_domain_lock_held_by_self(void) {
  velk_domain_state *s = velk_state;
  return s != nullptr && domain_lock_held_by_self(s->internal) ? 1 : 0;
}

} // extern "C"

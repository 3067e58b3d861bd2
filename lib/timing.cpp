// SPDX-License-Identifier: MIT
// Timing helpers of the tick thread.
#include "timing.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>

// The kernel waits on, and compares, 32 bits: the low half of the word, which on a
// little-endian machine starts at the word's own address. The word only ever holds 0 or 1, so
// its low half tells everything, and the kernel's read of it is as atomic as the word.
static_assert(std::endian::native == std::endian::little, "the low half must come first");
static_assert(sizeof(atomic_uintnat) == sizeof(uintnat) && sizeof(uintnat) >= sizeof(uint32_t));
static_assert(alignof(atomic_uintnat) >= alignof(uint32_t));
static_assert(atomic_uintnat::is_always_lock_free, "the word must be the plain word in memory");

int tick_period_msec = tick_default_msec;

st_timeout st_timeout_of_msec(int msec) {
  st_timeout t;
  t.tv_sec = msec / 1000;
  t.tv_nsec = (long)(msec % 1000) * 1000000L;
  return t;
}

void st_msleep(const st_timeout *timeout, atomic_uintnat *stop) {
  // The kernel sleeps only if the word is still 0 when it looks, under its own lock for the
  // address: a store and wake that come between the caller's test and this call are not lost.
  // A timeout, a wake, a word already set or a signal all end the sleep.
  if (syscall(SYS_futex, reinterpret_cast<uint32_t *>(stop), FUTEX_WAIT_PRIVATE, 0, timeout,
              nullptr, 0) == 0)
    return;
  int err = errno;
  if (err == ETIMEDOUT || err == EAGAIN || err == EINTR)
    return;
  // The wait itself is refused (no futex, or a sandbox that forbids it) and would fail at once
  // every time: without a sleep of its own the tick thread would ask for interrupts in a tight
  // loop. A plain sleep keeps the period; only its early end on a stop is lost.
  nanosleep(timeout, nullptr);
}

void st_msleep_wake(atomic_uintnat *stop) {
  // Called by a domain's running thread, whose native code may read errno afterwards.
  int saved_errno = errno;
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(stop), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
  errno = saved_errno;
}

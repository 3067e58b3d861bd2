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

namespace {

constexpr long nsec_per_sec = 1000000000L;

timespec monotonic_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec plus(timespec t, const timespec &d) {
  t.tv_sec += d.tv_sec;
  t.tv_nsec += d.tv_nsec;
  if (t.tv_nsec >= nsec_per_sec) {
    t.tv_sec += 1;
    t.tv_nsec -= nsec_per_sec;
  }
  return t;
}

bool before(const timespec &a, const timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The time from `now` to `deadline`, which `now` is before.
timespec until(const timespec &now, const timespec &deadline) {
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += nsec_per_sec;
  }
  return left;
}

// Where the wait is refused, the plain sleep looks at the stop word this often: a stop then
// waits at most this long, at the cost of a few wake-ups per period of a fallback that should
// never be needed.
constexpr st_timeout refused_wait_slice{0, 10 * 1000000L};

} // namespace

void st_msleep(const st_timeout *timeout, atomic_uintnat *stop) {
  // The sleep ends at a deadline on the monotonic clock, whatever ends each wait early: an
  // interrupted wait (EINTR, of the futex or of the plain sleep) goes on for the rest of the
  // period, so that a storm of signals cannot make the tick thread ask at the storm's pace.
  const timespec deadline = plus(monotonic_now(), *timeout);
  bool wait_refused = false;
  // Acquire: pairs with stop_tick_thread's release store of the stop request.
  while (stop->load(std::memory_order_acquire) == 0) {
    const timespec now = monotonic_now();
    if (!before(now, deadline))
      return;
    if (!wait_refused) {
      // The kernel sleeps only if the word is still 0 when it looks, under its own lock for the
      // address: a store and wake that come between the test above and this call are not lost.
      const timespec left = until(now, deadline);
      if (syscall(SYS_futex, reinterpret_cast<uint32_t *>(stop), FUTEX_WAIT_PRIVATE, 0, &left,
                  nullptr, 0) == 0)
        continue; // woken: by the stop, which the test sees, or by nothing, and sleeps on
      const int err = errno;
      if (err == ETIMEDOUT)
        return;
      if (err == EAGAIN || err == EINTR)
        continue; // the word is set (the test sees it), or a signal came: sleep on
      // The wait itself is refused (no futex, or a sandbox that forbids it) and would fail at
      // once every time: the rest of this sleep is a plain one.
      wait_refused = true;
    }
    // A plain sleep in short slices up to the deadline, so that a stop, which cannot wake it,
    // still ends it soon. Absolute: an interrupted slice resumes to the same end.
    const timespec slice_end = plus(now, refused_wait_slice);
    const timespec &end = before(slice_end, deadline) ? slice_end : deadline;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr);
  }
}

void st_msleep_wake(atomic_uintnat *stop) {
  // Called by a domain's running thread, whose native code may read errno afterwards.
  int saved_errno = errno;
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(stop), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
  errno = saved_errno;
}

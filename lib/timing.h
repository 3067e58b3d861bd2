/* SPDX-License-Identifier: MIT */
// Timing helpers of the tick thread: intervals, the sleep that a stop request cuts short, and
// the tick period's bounds and value (set from the environment by tick_period_init, tick.cpp).
#ifndef VELK_THREADS_TIMING_H
#define VELK_THREADS_TIMING_H

#include <time.h>

#include <velk/values.h>

using st_timeout = struct timespec;

// A non-negative count of milliseconds as an interval that nanosleep accepts.
st_timeout st_timeout_of_msec(int msec);
// One sleep of the interval, which ends early once *stop is non-zero and st_msleep_wake(stop)
// has been called after the store that made it so; a stop word already non-zero when the sleep
// begins ends it at once. Nothing else ends it early: an interrupted wait (EINTR) or a wake-up
// without a stop sleeps on to the end of the interval, measured on CLOCK_MONOTONIC. The word
// holds 0 or 1 only. Where the system refuses the wait itself, the sleep is a plain one in
// slices of 10 ms, after each of which it looks at the stop word.
void st_msleep(const st_timeout *timeout, atomic_uintnat *stop);
// Ends the sleeps of st_msleep on `stop`; called after the store that set it.
void st_msleep_wake(atomic_uintnat *stop);

constexpr int tick_default_msec = 50;
constexpr int tick_min_msec = 1;
constexpr int tick_max_msec = 1000;
extern int tick_period_msec;

#endif

/* SPDX-License-Identifier: MIT */
// Timing helpers of the tick thread: intervals, the sleep that a stop request cuts short, and
// the tick period with its setting from the environment.
//
// tick_period_msec is written only by tick_period_init, which velk_thread_initialize calls once
// before any tick thread exists; tick threads read it after their creation, which orders the
// write before the read.
#ifndef VELK_THREADS_TIMING_H
#define VELK_THREADS_TIMING_H

#include <time.h>

#include <velk/values.h>

using st_timeout = struct timespec;

// A non-negative count of milliseconds as an interval that nanosleep accepts.
st_timeout st_timeout_of_msec(int msec);
// One sleep of the interval, which ends early once *stop is non-zero and st_msleep_wake(stop)
// has been called after the store that made it so; a stop word already non-zero when the sleep
// begins ends it at once. An early end is not resumed. The word holds 0 or 1 only.
void st_msleep(const st_timeout *timeout, atomic_uintnat *stop);
// Ends the sleeps of st_msleep on `stop`; called after the store that set it.
void st_msleep_wake(atomic_uintnat *stop);

constexpr int tick_default_msec = 50;
constexpr int tick_min_msec = 1;
constexpr int tick_max_msec = 1000;
extern int tick_period_msec;

// Sets tick_period_msec from the environment variable VELK_TICK_MS: a decimal integer from
// tick_min_msec to tick_max_msec. Unset, the period stays the default; set to anything else, one
// line on stderr says so and the default is used.
void tick_period_init();

#endif

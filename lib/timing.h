// Timing helpers of the tick thread.
#ifndef VELK_THREADS_TIMING_H
#define VELK_THREADS_TIMING_H

#include <time.h>

using st_timeout = struct timespec;

// A non-negative count of milliseconds as an interval that nanosleep accepts.
st_timeout st_timeout_of_msec(int msec);
// One nanosleep of the interval; an early end is not resumed.
void st_msleep(const st_timeout *timeout);

#endif

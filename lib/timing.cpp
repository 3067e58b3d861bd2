// Timing helpers of the tick thread.
#include "timing.h"

st_timeout st_timeout_of_msec(int msec) {
  st_timeout t;
  t.tv_sec = msec / 1000;
  t.tv_nsec = (long)(msec % 1000) * 1000000L;
  return t;
}

void st_msleep(const st_timeout *timeout) {
  nanosleep(timeout, nullptr);
}

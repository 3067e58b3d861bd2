// Timing helpers of the tick thread.
#include "timing.h"

#include <stdio.h>
#include <stdlib.h>

int tick_period_msec = tick_default_msec;

st_timeout st_timeout_of_msec(int msec) {
  st_timeout t;
  t.tv_sec = msec / 1000;
  t.tv_nsec = (long)(msec % 1000) * 1000000L;
  return t;
}

void st_msleep(const st_timeout *timeout) {
  nanosleep(timeout, nullptr);
}

void tick_period_init() {
  const char *text = getenv("VELK_TICK_MS");
  if (text == nullptr)
    return;
  // Digits only: no sign, no blank, nothing after them. Counting stops past the maximum, so a
  // long string of digits cannot overflow.
  long msec = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (msec <= tick_max_msec)
      msec = msec * 10 + (*p - '0');
  if (p != text && *p == '\0' && msec >= tick_min_msec && msec <= tick_max_msec) {
    tick_period_msec = int(msec);
    return;
  }
  fprintf(stderr,
          "velk: VELK_TICK_MS=\"%s\" is not a whole number of milliseconds from %d to %d; the "
          "default tick period of %d ms is used\n",
          text, tick_min_msec, tick_max_msec, tick_default_msec);
  fflush(stderr);
}

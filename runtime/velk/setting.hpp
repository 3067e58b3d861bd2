// SPDX-License-Identifier: MIT
// Whole-number settings read from the environment, parsed alike by the runtime and the threads
// library (VELK_GC_STRESS, VELK_TICK_MS), so that a number one of them accepts in its range the
// other would accept too, and a refusal reads the same in both.
//
// An empty text is not a number: parse refuses it, and what an empty variable means is each
// reader's own choice, made before it parses. The runtime takes an empty VELK_GC_STRESS as off,
// as if it were unset (a script may pass the variable on with nothing in it, and off is the safe
// reading of a switch). The library refuses an empty VELK_TICK_MS like any other text that is not
// a period, with its warning, and keeps the default period.
//
// Not installed: it is part of how this tree's two libraries are built, not of the interface a
// host program uses.
#ifndef VELK_SETTING_HPP
#define VELK_SETTING_HPP

#include <stdio.h>

#include "values.h"

namespace velk::setting {

// The value of `text` when it is a decimal number from `min` to `max`, written with digits only:
// no sign, no blank before or after, nothing else. Counting stops once past `max`, so that no
// string of digits can overflow (for any `max` below a tenth of the largest uintnat).
constexpr bool parse(const char *text, uintnat min, uintnat max, uintnat *out) {
  if (text == nullptr || *text == '\0')
    return false;
  uintnat n = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (n <= max)
      n = n * 10 + static_cast<uintnat>(*p - '0');
  if (*p != '\0' || n < min || n > max)
    return false;
  *out = n;
  return true;
}

// What a refused setting says, before its consequence: `NAME="TEXT" is not a whole number from
// MIN to MAX`. Returns what snprintf returns.
inline int describe_refusal(char *buf, size_t size, const char *name, const char *text, uintnat min,
                            uintnat max) {
  return snprintf(buf, size, "%s=\"%s\" is not a whole number from %lu to %lu", name, text,
                  static_cast<unsigned long>(min), static_cast<unsigned long>(max));
}

} // namespace velk::setting

#endif

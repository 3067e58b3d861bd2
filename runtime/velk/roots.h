/* SPDX-License-Identifier: MIT */
/* Local roots for native code in C: keeping managed values in C variables across allocations.
 *
 * The collector moves every live block at every collection, and any allocation (any call
 * documented as a safepoint, a blocking section, a callback) may collect. A value held in a C
 * variable across such a call must be a local root, or it points at the old copy afterwards.
 * These macros keep a function's value variables in `velk_state->local_roots`, the chain the
 * collector reads (C++ code has velk::Root in <velk/cxx.hpp> for the same):
 *
 *   value make_pair(value first, value second) {
 *     VELK_ROOTS_BEGIN();
 *     VELK_PARAM(first);
 *     VELK_PARAM(second);
 *     VELK_LOCAL(pair);
 *     pair = velk_alloc(2, 0);              (may collect: first and second are updated)
 *     velk_modify(&Field(pair, 0), first);
 *     velk_modify(&Field(pair, 1), second);
 *     VELK_RETURN(pair);
 *   }
 *
 * VELK_ROOTS_BEGIN()  opens the function's frame of roots; once per function, before the others.
 * VELK_PARAM(x)       makes the value variable `x` (a parameter, or a local already declared) a
 *                     root until the frame ends. `x` must be a plain variable name.
 * VELK_LOCAL(x)       declares `value x`, holding unit, and makes it a root.
 * VELK_RETURN(e)      evaluates `e` (still rooted), ends the frame and returns the value.
 * VELK_ROOTS_END()    ends the frame without returning (a function that returns no value, or
 *                     something else than a value: VELK_ROOTS_END(); return n;).
 *
 * Every way out of the function must end the frame, except a raise: the handler that a raise
 * reaches puts `local_roots` back itself. The roots belong to the calling thread's share of the
 * domain state; they stay valid across blocking sections and hand-overs to other threads. Use
 * the macros only on a thread that runs managed code (it holds its domain).
 */
#ifndef VELK_ROOTS_H
#define VELK_ROOTS_H

#include "runtime.h"

#define VELK_ROOTS_BEGIN() struct velk__roots_block *const velk__frame = velk_state->local_roots

#define VELK_PARAM(x)                                                                              \
  struct velk__roots_block velk__roots_##x = {velk_state->local_roots, 1, 1, {&(x)}};              \
  velk_state->local_roots = &velk__roots_##x

#define VELK_LOCAL(x)                                                                              \
  value x = Val_unit;                                                                              \
  VELK_PARAM(x)

#define VELK_ROOTS_END() ((void)(velk_state->local_roots = velk__frame))

#define VELK_RETURN(e)                                                                             \
  do {                                                                                             \
    value velk__result = (e);                                                                      \
    velk_state->local_roots = velk__frame;                                                         \
    return velk__result;                                                                           \
  } while (0)

#endif

/* SPDX-License-Identifier: MIT */
/* The local-root macros of <velk/roots.h>, used from C as a host would, under a collector that
 * moves every block at every collection and makes the old copies inaccessible: a value that the
 * macros failed to root would point at unmapped memory after velk_gc_collect. Each check prints
 * where it failed; the program's status is the number of failed checks. */
#include <stdio.h>
#include <string.h>

#include <velk/roots.h>
#include <velk/runtime.h>
#include <velk/testing.h>

static int failures;

#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                     \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

static uintnat collections(void) {
  struct velk_gc_stats stats;
  velk_gc_stats(&stats);
  return stats.collections;
}

/* A block of `n` fields holding `base`, `base + 1`, ... */
static value numbers(intnat base, uintnat n) {
  value b = velk_alloc(n, 0);
  for (uintnat i = 0; i < n; ++i)
    Field(b, i) = Val_long(base + (intnat)i);
  return b;
}

static int holds_numbers(value b, intnat base, uintnat n) {
  if (!velk_is_valid_value(b) || !Is_block(b) || Wosize_val(b) != n)
    return 0;
  for (uintnat i = 0; i < n; ++i)
    if (Field(b, i) != Val_long(base + (intnat)i))
      return 0;
  return 1;
}

/* Parameters rooted with VELK_PARAM are still right after a collection inside the function. */
static value pair_after_collection(value first, value second) {
  VELK_ROOTS_BEGIN();
  VELK_PARAM(first);
  VELK_PARAM(second);
  VELK_LOCAL(pair);
  value before = first;
  velk_gc_collect();
  CHECK(first != before); /* it moved, and the root followed it */
  pair = velk_alloc(2, 0);
  velk_modify(&Field(pair, 0), first);
  velk_modify(&Field(pair, 1), second);
  VELK_RETURN(pair);
}

/* VELK_RETURN's expression is evaluated while the frame's roots still hold. */
static value field_after_collection(value block) {
  VELK_ROOTS_BEGIN();
  VELK_PARAM(block);
  VELK_RETURN((velk_gc_collect(), Field(block, 1)));
}

static void many_locals_survive(void) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(a);
  VELK_LOCAL(b);
  VELK_LOCAL(c);
  VELK_LOCAL(d);
  VELK_LOCAL(e);
  VELK_LOCAL(f);
  VELK_LOCAL(g);
  CHECK(a == Val_unit && g == Val_unit);
  a = numbers(100, 1);
  b = numbers(200, 2);
  c = numbers(300, 3);
  d = numbers(400, 4);
  e = numbers(500, 5);
  f = numbers(600, 6);
  g = numbers(700, 7);
  uintnat n = collections();
  velk_gc_collect();
  velk_gc_collect();
  CHECK(collections() == n + 2);
  CHECK(holds_numbers(a, 100, 1) && holds_numbers(b, 200, 2) && holds_numbers(c, 300, 3));
  CHECK(holds_numbers(d, 400, 4) && holds_numbers(e, 500, 5) && holds_numbers(f, 600, 6));
  CHECK(holds_numbers(g, 700, 7));
  VELK_ROOTS_END();
}

static value raise_inside_frame(value self, value arg) {
  VELK_ROOTS_BEGIN();
  VELK_PARAM(arg);
  VELK_LOCAL(block);
  (void)self;
  block = numbers(1, 3);
  velk_failwith("raised with two roots in the frame");
  VELK_RETURN(block);
}

int main(void) {
  velk_runtime_init(NULL);
  struct velk__roots_block *head = velk_state->local_roots;

  VELK_ROOTS_BEGIN();
  VELK_LOCAL(x);
  VELK_LOCAL(y);
  CHECK(velk_state->local_roots != head);
  x = numbers(10, 3);
  y = numbers(20, 4);
  VELK_LOCAL(pair);
  VELK_LOCAL(raiser);
  struct velk__roots_block *mine = velk_state->local_roots;
  pair = pair_after_collection(x, y);
  CHECK(velk_state->local_roots == mine); /* the callee's frame is gone */
  velk_gc_collect();
  CHECK(holds_numbers(Field(pair, 0), 10, 3));
  CHECK(holds_numbers(Field(pair, 1), 20, 4));
  CHECK(Field(pair, 0) == x && Field(pair, 1) == y);

  CHECK(field_after_collection(y) == Val_long(21));
  many_locals_survive();
  CHECK(velk_state->local_roots == mine);

  /* A raise leaves the frame through the handler, which puts local_roots back itself. The
   * closure is made first: as an argument beside x, its allocation could move x after x was
   * read. */
  raiser = velk_alloc_closure(raise_inside_frame, 0);
  value r = velk_callback_exn(raiser, x);
  CHECK(Is_exception_result(r));
  char *text = velk_format_exception(Extract_exception(r));
  CHECK(strstr(text, "raised with two roots in the frame") != NULL);
  velk_stat_free(text);
  CHECK(velk_state->local_roots == mine);
  velk_gc_collect();
  CHECK(holds_numbers(x, 10, 3) && holds_numbers(y, 20, 4));

  VELK_ROOTS_END();
  CHECK(velk_state->local_roots == head);
  if (failures == 0)
    printf("roots from C: every rooted value followed its block through the collections\n");
  return failures;
}

/* SPDX-License-Identifier: MIT */
/* Ruby's GVL released and taken back N times in a loop in C: rb_thread_call_without_gvl with a
 * function that does nothing and no unblocking function, the blocking region that Ruby's own
 * blocking calls run their system call in, timed inside the loop. bench/peers/ruby.rb requires
 * it; bench/peers/driver.py builds it against the headers of the ruby that runs it.
 *
 *   VelkGvlLoop.release_reacquire(n) -> ns per pair (Float)
 *
 * The loop is velk_peer_measured, a function of its own, so that callgrind can count it alone
 * (--toggle-collect=velk_peer_measured). */
#include <ruby.h>
#include <ruby/thread.h>
#include <time.h>

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static void *nothing(void *arg) {
  return arg;
}

__attribute__((noinline)) void velk_peer_measured(long n) {
  for (long i = 0; i < n; ++i)
    rb_thread_call_without_gvl(nothing, NULL, NULL, NULL);
}

static VALUE release_reacquire(VALUE self, VALUE count) {
  (void)self;
  long n = NUM2LONG(count);
  if (n <= 0)
    rb_raise(rb_eArgError, "release_reacquire: n must be positive");
  double t0 = now_ns();
  velk_peer_measured(n);
  return DBL2NUM((now_ns() - t0) / (double)n);
}

void Init_velk_gvl_loop(void) {
  VALUE m = rb_define_module("VelkGvlLoop");
  rb_define_module_function(m, "release_reacquire", release_reacquire, 1);
}

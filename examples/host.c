/* SPDX-License-Identifier: MIT */
/* A host program in C: starts the runtime, loads the threads library, runs one thread that
 * blocks and one that computes, joins them, then lets a native thread call managed code. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <velk/roots.h>
#include <velk/runtime.h>
#include <velk/threads.h>

static value callback = Val_unit; /* a global root: managed code for the native thread */
static intnat computed, from_native;

static value sleeper(value self, value unit) { /* gives the domain up while it sleeps */
  struct timespec ms20 = {0, 20000000};
  (void)self;
  velk_enter_blocking_section();
  nanosleep(&ms20, NULL);
  velk_leave_blocking_section();
  return unit;
}

static value sum_list(value self, value n) { /* builds [n; ...; 1], then sums it */
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(list);
  VELK_LOCAL(cell);
  intnat total = 0;
  (void)self;
  for (intnat i = 1; i <= Long_val(n); ++i) {
    cell = velk_alloc(2, 0); /* may collect: list is moved and updated */
    velk_modify(&Field(cell, 0), Val_long(i));
    velk_modify(&Field(cell, 1), list);
    list = cell;
  }
  velk_gc_collect(); /* moves every block */
  for (cell = list; cell != Val_unit; cell = Field(cell, 1))
    total += Long_val(Field(cell, 0));
  VELK_RETURN(Val_long(total));
}

static value worker(value self, value unit) {
  computed = Long_val(sum_list(self, Val_long(1000)));
  return unit;
}

typedef int (*native_api)(void);

/* ISO C cannot cast velk_find_library_symbol's void * to a function pointer; POSIX gives the two
 * one representation, so the address is copied instead. */
static native_api library_function(const char *name) {
  void *symbol = velk_find_library_symbol(name);
  native_api f;
  memcpy(&f, &symbol, sizeof f);
  return f;
}

static void *native(void *arg) { /* an OS thread the runtime did not create */
  native_api reg = library_function("velk_c_thread_register");
  native_api unreg = library_function("velk_c_thread_unregister");
  if (reg() != 1) /* now in domain 0, inside a blocking section */
    return arg;
  velk_leave_blocking_section();
  value r = velk_callback_exn(callback, Val_long(100));
  from_native = Is_exception_result(r) ? -1 : Long_val(r);
  velk_enter_blocking_section();
  unreg();
  return arg;
}

int main(void) {
  velk_runtime_init(NULL); /* this thread is now domain 0, running managed code */
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  velk_primitive thread_new = velk_find_primitive("velk_thread_new");
  velk_primitive thread_join = velk_find_primitive("velk_thread_join");
  velk_find_primitive("velk_thread_initialize")(Val_unit);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(blocker);
  VELK_LOCAL(computer);
  blocker = thread_new(velk_alloc_closure(sleeper, 0));
  computer = thread_new(velk_alloc_closure(worker, 0));
  thread_join(blocker);
  thread_join(computer);
  callback = velk_alloc_closure(sum_list, 0);
  velk_register_generational_global_root(&callback);
  pthread_t t;
  pthread_create(&t, NULL, native, NULL);
  velk_enter_blocking_section(); /* domain 0 is free for the native thread meanwhile */
  pthread_join(t, NULL);
  velk_leave_blocking_section();
  VELK_ROOTS_END();
  velk_find_primitive("velk_thread_cleanup")(Val_unit); /* stops the tick thread */
  printf("velk host: threads summed %ld, the native thread %ld\n", (long)computed,
         (long)from_native);
  return computed == 500500 && from_native == 5050 ? 0 : 1;
}

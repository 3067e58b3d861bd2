/* SPDX-License-Identifier: MIT */
/* A small profiler on the thread events of <velk/events.h>: for each thread, how many turns it
 * had on its domain's master lock, how long it waited for them in all and at most, and how long
 * it held the lock. It profiles the demo's kind of workload, built here in C: in each of two
 * domains a thread that only computes, one that sleeps in blocking sections and one that
 * yields, for a second (or --seconds S). Run with VELK_TRACE=FILE, the same waits are in FILE.
 *
 * The callback keeps each thread's figures in a slot of its own, indexed by thread id, and only
 * the thread itself ever writes its slot: the events of a thread are delivered on that thread.
 * The main thread reads the slots once every other thread has exited; the count of EXITED
 * events, under a mutex, orders their last writes before its reads. The callback allocates
 * nothing and runs no managed code. */
#define _POSIX_C_SOURCE 200809L /* nanosleep, clock_gettime */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <velk/events.h>
#include <velk/roots.h>
#include <velk/runtime.h>
#include <velk/threads.h>

#define MAX_THREADS 256

struct profile {
  int seen, domain;
  char name[16];
  uint64_t turns, wait_ns, longest_wait_ns, held_ns;
  uint64_t ready_at, resumed_at;
};
static struct profile profiles[MAX_THREADS];
static pthread_mutex_t exit_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t exit_cond = PTHREAD_COND_INITIALIZER;
static int exited; /* under exit_mutex */

static void on_event(const struct velk_thread_event *ev, void *data) {
  struct profile *p;
  (void)data;
  if (ev->thread_id < 0 || ev->thread_id >= MAX_THREADS)
    return; /* the tick's requests, and threads beyond the table */
  p = &profiles[ev->thread_id];
  switch (ev->kind) {
  case VELK_THREAD_STARTED:
    p->seen = 1;
    p->domain = ev->domain_id;
    break;
  case VELK_THREAD_READY:
    p->ready_at = ev->time_ns;
    break;
  case VELK_THREAD_RESUMED:
    p->resumed_at = ev->time_ns;
    p->turns++;
    p->wait_ns += ev->time_ns - p->ready_at;
    if (ev->time_ns - p->ready_at > p->longest_wait_ns)
      p->longest_wait_ns = ev->time_ns - p->ready_at;
    break;
  case VELK_THREAD_SUSPENDED:
    p->held_ns += ev->time_ns - p->resumed_at;
    break;
  case VELK_THREAD_EXITED:
    pthread_mutex_lock(&exit_mutex);
    exited++;
    pthread_cond_signal(&exit_cond);
    pthread_mutex_unlock(&exit_mutex);
    break;
  default:
    break;
  }
}

/* ---- The workload -------------------------------------------------------------------------- */

enum kind { CPU, SLEEPER, YIELDER, KINDS };
static const char *const kind_names[KINDS] = {"cpu", "sleep", "yield"};
#define DOMAINS 2

static velk_primitive thread_new, thread_join, thread_yield, thread_self, thread_id, set_name;
static uint64_t deadline_ns;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Names the calling thread, for the table and (velk_set_current_thread_name) for the trace. */
static void name_self(const char *name) {
  intnat id = Long_val(thread_id(thread_self(Val_unit)));
  set_name(velk_copy_string(name));
  if (id >= 0 && id < MAX_THREADS)
    snprintf(profiles[id].name, sizeof profiles[id].name, "%s", name);
}

/* About `us` microseconds of computation and allocation, with a safepoint in each step. */
static void work(uint64_t us) {
  uint64_t until = now_ns() + us * 1000;
  volatile uint64_t x = 1;
  while (now_ns() < until) {
    for (int i = 0; i < 2000; ++i)
      x = x * 6364136223846793005u + 1;
    velk_alloc(2, 0);
    velk_poll();
  }
}

static value run_worker(value self, value unit) {
  enum kind kind = (enum kind)Long_val(Closure_env_val(self, 0));
  struct timespec ms20 = {0, 20000000};
  name_self(kind_names[kind]);
  while (now_ns() < deadline_ns) {
    switch (kind) {
    case CPU:
      work(1000);
      break;
    case SLEEPER:
      work(200);
      velk_enter_blocking_section();
      nanosleep(&ms20, NULL);
      velk_leave_blocking_section();
      break;
    case YIELDER:
      work(2000);
      thread_yield(Val_unit);
      break;
    default:
      break;
    }
  }
  return unit;
}

/* A domain's own thread: starts one worker of each kind and joins them. */
static value run_domain(value self, value unit) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(workers);
  VELK_LOCAL(clos);
  VELK_LOCAL(d);
  (void)self;
  name_self("main");
  workers = velk_alloc(KINDS, 0);
  for (int k = 0; k < KINDS; ++k) {
    clos = velk_alloc_closure(run_worker, 1);
    Closure_env_val(clos, 0) = Val_int(k);
    d = thread_new(clos);
    velk_modify(&Field(workers, k), d);
  }
  for (int k = 0; k < KINDS; ++k)
    thread_join(Field(workers, k));
  VELK_RETURN(unit);
}

static velk_primitive primitive(const char *name) {
  velk_primitive p = velk_find_primitive(name);
  if (p == NULL) {
    fprintf(stderr, "velk profiler: the threads library has no %s\n", name);
    exit(2);
  }
  return p;
}

int main(int argc, char **argv) {
  double seconds = 1.0;
  velk_events_subscribe_fn *subscribe;
  void *symbol;
  uint64_t subscription;
  velk_domain_handle *others[DOMAINS - 1];
  if (argc == 3 && strcmp(argv[1], "--seconds") == 0)
    seconds = atof(argv[2]);
  if (seconds <= 0 || seconds > 60 || (argc != 1 && argc != 3)) {
    fprintf(stderr, "usage: %s [--seconds S]  (0 < S <= 60)\n", argv[0]);
    return 2;
  }
  velk_runtime_init(NULL);
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  /* Subscribed before the library starts: the main thread's start is seen too. ISO C cannot
   * cast velk_find_library_symbol's void * to a function pointer; POSIX gives the two one
   * representation, so the address is copied instead. */
  symbol = velk_find_library_symbol("velk_events_subscribe");
  memcpy(&subscribe, &symbol, sizeof subscribe);
  if (subscribe == NULL || subscribe(on_event, VELK_EVENTS_ALL, NULL, &subscription) != 0) {
    fprintf(stderr, "velk profiler: cannot subscribe to the thread events\n");
    return 1;
  }
  thread_new = primitive("velk_thread_new");
  thread_join = primitive("velk_thread_join");
  thread_yield = primitive("velk_thread_yield");
  thread_self = primitive("velk_thread_self");
  thread_id = primitive("velk_thread_id");
  set_name = primitive("velk_set_current_thread_name");
  primitive("velk_thread_initialize")(Val_unit);

  deadline_ns = now_ns() + (uint64_t)(seconds * 1e9);
  for (int d = 1; d < DOMAINS; ++d)
    others[d - 1] = velk_domain_spawn(velk_alloc_closure(run_domain, 0));
  run_domain(Val_unit, Val_unit);
  for (int d = 1; d < DOMAINS; ++d)
    velk_domain_join(others[d - 1]);
  primitive("velk_thread_cleanup")(Val_unit);

  /* Every thread but this one has exited: the workers and the other domains' own threads. */
  velk_enter_blocking_section();
  pthread_mutex_lock(&exit_mutex);
  while (exited < DOMAINS * KINDS + DOMAINS - 1)
    pthread_cond_wait(&exit_cond, &exit_mutex);
  pthread_mutex_unlock(&exit_mutex);
  velk_leave_blocking_section();

  printf("velk profiler: waits for the master lock, %d domains, %.1f s\n", DOMAINS, seconds);
  printf("%-6s %-6s %-6s %6s %16s %14s %10s\n", "thread", "domain", "name", "turns", "waited (us)",
         "longest (us)", "held (ms)");
  for (int id = 0; id < MAX_THREADS; ++id) {
    const struct profile *p = &profiles[id];
    if (!p->seen)
      continue;
    printf("%-6d %-6d %-6s %6llu %16.3f %14.3f %10.1f\n", id, p->domain, p->name,
           (unsigned long long)p->turns, (double)p->wait_ns / 1e3, (double)p->longest_wait_ns / 1e3,
           (double)p->held_ns / 1e6);
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// The workloads whose instructions and atomic read-modify-writes bench/counted/count.py counts
// under callgrind, and whose system calls strace counts: a plain host of the installed runtime
// (libvelkrt) with the threads library loaded, without Google Benchmark.
//
//   velk_counted WORKLOAD N
//
//   enter-leave        N blocking-section enters and leaves of domain 0's main thread, alone
//   yield-handover     N yields of domain 0's main thread, each handing the master lock to a
//                      partner thread that yields it straight back: 2N hand-overs
//   create-join        N threads created and joined one after the other, each returning at once
//   domain-spawn-join  N domains spawned and joined one after the other, each body creating and
//                      joining one thread (which starts the domain's tick thread, which the
//                      domain's stop ends)
//   root-scan          N calls of the library's root-scanning hook over domain 0 with 100
//                      records (the main thread's and 99 threads parked in blocking sections)
//   pthread-event      the limit of create-join, without velk: N detached pthreads created one
//                      after the other, each triggering an event that its creator waits on
//
// The N iterations run inside the function `measured` and nothing else does, so that a count can
// be limited to them (callgrind --toggle-collect=measured) where they run on this thread alone
// (the partner of the yield hand-overs runs its side in `measured_partner`: --toggle-collect=
// 'measured*' counts both);
// everything before it (start-up, lazy binding, a first batch of the same operations, the
// threads the workload needs) is the same for every N, so the difference between the counts of
// two runs with different N is the cost of the extra iterations. The last line of the output
// says how many operations one iteration is ("per=2" for the two hand-overs of a yield
// hand-over, "per=100" for the records of a scan).
//
// Unless VELK_TICK_MS is set, the tick period is made 1000 ms: a tick that falls inside the
// iterations adds a hand-over that is not the workload's, and under callgrind one iteration
// takes tens of microseconds.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velk/cxx.hpp>
#include <velk/runtime.h>

#include "../end_event.hpp"

namespace {

struct Library {
  velk_primitive thread_new;
  velk_primitive join;
  velk_primitive yield;
} lib;

// Closed until opened, then open for good; waited on outside managed code.
class Gate {
public:
  void open() {
    pthread_mutex_lock(&mutex_);
    open_ = true;
    pthread_cond_broadcast(&cv_);
    pthread_mutex_unlock(&mutex_);
  }
  void wait() {
    pthread_mutex_lock(&mutex_);
    while (!open_)
      pthread_cond_wait(&cv_, &mutex_);
    pthread_mutex_unlock(&mutex_);
  }

private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
  bool open_ = false;
};

// A count that threads add to and one thread waits on, outside managed code.
class Tally {
public:
  void add() {
    pthread_mutex_lock(&mutex_);
    ++n_;
    pthread_cond_broadcast(&cv_);
    pthread_mutex_unlock(&mutex_);
  }
  void wait_for(long n) {
    pthread_mutex_lock(&mutex_);
    while (n_ < n)
      pthread_cond_wait(&cv_, &mutex_);
    pthread_mutex_unlock(&mutex_);
  }

private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
  long n_ = 0;
};

// Every workload's iterations, and nothing else, run in here.
extern "C" [[gnu::noinline]] void measured(void (*iterations)(long), long n) {
  iterations(n);
  // Keeps the call a call: the function must stay on the stack while the iterations run.
  __asm__ volatile("" ::: "memory");
}

// The partner's side of the yield hand-overs: it yields until told to stop, and only ever holds
// the master lock when the main thread handed it over, so each of its yields hands it back.
std::atomic<bool> partner_started{false}, partner_stop{false};
extern "C" [[gnu::noinline]] void measured_partner() {
  partner_started.store(true, std::memory_order_release);
  while (!partner_stop.load(std::memory_order_acquire))
    lib.yield(Val_unit);
  __asm__ volatile("" ::: "memory");
}

void enter_leave(long n) {
  for (long i = 0; i < n; ++i) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
}

void yields(long n) {
  for (long i = 0; i < n; ++i)
    lib.yield(Val_unit);
}

value empty_body;      // a root: a closure that returns at once
value one_thread_body; // a root: a closure that creates and joins one thread

void create_joins(long n) {
  for (long i = 0; i < n; ++i)
    lib.join(lib.thread_new(empty_body));
}

void domain_spawn_joins(long n) {
  for (long i = 0; i < n; ++i)
    velk_domain_join(velk_domain_spawn(one_thread_body));
}

struct Tallied {
  unsigned long calls = 0;
  uintnat mix = 0;
};
void tally_root(void *data, value v, value *) {
  auto *t = static_cast<Tallied *>(data);
  ++t->calls;
  t->mix ^= uintnat(v);
}
Tallied scanned;

void scans(long n) {
  scan_roots_hook scan = velk_scan_roots_hook.load();
  for (long i = 0; i < n; ++i)
    scan(tally_root, 0, &scanned, velk_state);
}

// Detached threads may still be ending when main returns: the event outlives them.
vb::EndEvent end_event;
pthread_attr_t detached;

void pthread_events(long n) {
  for (long i = 0; i < n; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &detached, vb::EndEvent::trigger, &end_event) != 0) {
      fprintf(stderr, "velk_counted: pthread_create failed\n");
      exit(1);
    }
    end_event.wait_and_reset();
  }
}

int run_yield_handover(long n) {
  value body = velk::closure([](value) {
    measured_partner();
    return Val_unit;
  });
  velk::Root body_root(body);
  value partner = lib.thread_new(body);
  velk::Root partner_root(partner);
  // A yield hands over only once the partner waits for the master lock.
  while (!partner_started.load(std::memory_order_acquire))
    lib.yield(Val_unit);
  yields(100);
  measured(yields, n);
  partner_stop.store(true, std::memory_order_release);
  lib.join(partner);
  return 2;
}

int run_root_scan(long n) {
  constexpr long parked_threads = 99;
  static Gate gate;
  static Tally parked;
  value descriptors[parked_threads];
  for (value &d : descriptors)
    d = Val_unit;
  velk__roots_block roots{velk_state->local_roots, 1, parked_threads, {descriptors}};
  velk_state->local_roots = &roots;
  value body = velk::closure([](value) {
    parked.add();
    velk::Blocking outside;
    gate.wait();
    return Val_unit;
  });
  velk::Root body_root(body);
  for (value &d : descriptors)
    d = lib.thread_new(body);
  velk::blocking([] { parked.wait_for(parked_threads); });
  scans(10);
  measured(scans, n);
  gate.open();
  for (value d : descriptors)
    lib.join(d);
  velk_state->local_roots = roots.next;
  // Each record gives at least its descriptor and its last exception.
  if (scanned.calls < 2 * (parked_threads + 1) * (unsigned long)(n + 10)) {
    fprintf(stderr, "velk_counted: the hook did not reach every record\n");
    return -1;
  }
  return parked_threads + 1;
}

} // namespace

int main(int argc, char **argv) {
  const char *workload = argc == 3 ? argv[1] : "";
  long n = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
  if (n <= 0) {
    fprintf(stderr,
            "usage: %s enter-leave|yield-handover|create-join|domain-spawn-join|root-scan|"
            "pthread-event N\n",
            argv[0]);
    return 2;
  }
  setenv("VELK_TICK_MS", "1000", 0);
  velk_runtime_init(nullptr);
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  velk_find_primitive("velk_thread_initialize")(Val_unit);
  lib.thread_new = velk_find_primitive("velk_thread_new");
  lib.join = velk_find_primitive("velk_thread_join");
  lib.yield = velk_find_primitive("velk_thread_yield");

  empty_body = Val_unit;
  one_thread_body = Val_unit;
  velk::Root empty_root(empty_body), one_thread_root(one_thread_body);
  empty_body = velk::closure([](value) { return Val_unit; });
  one_thread_body = velk::closure([](value) {
    lib.join(lib.thread_new(empty_body));
    return Val_unit;
  });

  int per = 1;
  if (strcmp(workload, "enter-leave") == 0) {
    enter_leave(1000);
    measured(enter_leave, n);
  } else if (strcmp(workload, "yield-handover") == 0) {
    per = run_yield_handover(n);
  } else if (strcmp(workload, "create-join") == 0) {
    create_joins(10);
    measured(create_joins, n);
  } else if (strcmp(workload, "domain-spawn-join") == 0) {
    domain_spawn_joins(2);
    measured(domain_spawn_joins, n);
  } else if (strcmp(workload, "root-scan") == 0) {
    per = run_root_scan(n);
  } else if (strcmp(workload, "pthread-event") == 0) {
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_events(10);
    measured(pthread_events, n);
  } else {
    fprintf(stderr, "%s: no workload %s\n", argv[0], workload);
    return 2;
  }
  if (per < 0)
    return 1;
  printf("velk_counted: %s n=%ld per=%d\n", workload, n, per);
  return 0;
}

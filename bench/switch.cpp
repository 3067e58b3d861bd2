// SPDX-License-Identifier: MIT
// Hand-overs of the master lock: blocking sections with and without contention, yields and
// tick interrupts with nobody waiting, and two threads passing the lock back and forth.
#include <sched.h>

#include <algorithm>

#include <velk/lockstats.h>
#include <velk/testing.h>

#include "bench.hpp"

namespace vb {

// ---- One thread, nobody waiting ----------------------------------------------------------

// Enter and leave a blocking section through the runtime: its hooks save the state, release
// the master lock (and the domain lock), take both back and restore the state.
void BM_BlockingSection_Uncontended(benchmark::State &state) {
  for (auto _ : state) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
}

// The same with the lock statistics on (<velk/lockstats.h>): what counting takes and releases
// costs a blocking section that nobody waits for.
void BM_BlockingSection_Uncontended_LockStats(benchmark::State &state) {
  auto enable = reinterpret_cast<velk_lock_stats_enable_fn *>(
      velk_find_library_symbol("velk_lock_stats_enable"));
  if (enable == nullptr) {
    fail(state, "the threads library has no velk_lock_stats_enable");
    return;
  }
  int was_on = enable(1);
  for (auto _ : state) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
  enable(was_on);
}

// The same, with the library's hooks replaced by hooks that make only the runtime calls that the
// library's make (backup-thread marks, domain lock, generational root, memory profiler): what
// is left of a blocking section without the library. The difference is the library's own cost.
namespace {
memprof_thread_t runtime_only_memprof;
void runtime_only_enter() {
  if (velk_bt_is_in_blocking_section() == 0)
    velk_bt_exit_velk();
  velk_release_domain_lock();
}
void runtime_only_leave() {
  if (velk_bt_is_in_blocking_section() != 0)
    velk_bt_enter_velk();
  velk_acquire_domain_lock();
  velk_modify_generational_global_root(&velk_state->backtrace_last_exn,
                                       velk_state->backtrace_last_exn);
  velk_memprof_enter_thread(runtime_only_memprof);
}
} // namespace

void BM_RuntimeOnly_BlockingSection(benchmark::State &state) {
  runtime_only_memprof = velk_memprof_current();
  void (*enter)() = velk_enter_blocking_section_hook;
  void (*leave)() = velk_leave_blocking_section_hook;
  velk_enter_blocking_section_hook = runtime_only_enter;
  velk_leave_blocking_section_hook = runtime_only_leave;
  for (auto _ : state) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
  velk_enter_blocking_section_hook = enter;
  velk_leave_blocking_section_hook = leave;
}

// The runtime's own blocking section, with the hooks it has when no library is loaded: the mark
// and the domain lock each way, what a host without a threads library pays.
void BM_RuntimeDefaultHooks_BlockingSection(benchmark::State &state) {
  void (*enter)() = velk_enter_blocking_section_hook;
  void (*leave)() = velk_leave_blocking_section_hook;
  velk_enter_blocking_section_hook = runtime_hooks.enter;
  velk_leave_blocking_section_hook = runtime_hooks.leave;
  for (auto _ : state) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
  velk_enter_blocking_section_hook = enter;
  velk_leave_blocking_section_hook = leave;
}

void BM_Yield_NoWaiter(benchmark::State &state) {
  for (auto _ : state)
    lib.yield(Val_unit);
}

// A tick's request, consumed by the interrupt hook: with nobody waiting it goes no further.
void BM_Interrupt_NoWaiter(benchmark::State &state) {
  atomic_uintnat &request = velk_state->requested_external_interrupt;
  for (auto _ : state) {
    request.store(1, std::memory_order_release);
    lib.interrupt_hook();
  }
  // A request that survived the hook would have been lost by it.
  if (request.load() != 0)
    fail(state, "the interrupt hook left the request word set");
}

// ---- Two threads handing over ------------------------------------------------------------

// The benchmark's thread and a partner of the same domain, each yielding in a loop: every yield
// finds the other thread waiting and hands the master lock to it. One iteration is two
// hand-overs (there and back).
void BM_Yield_Handover(benchmark::State &state) {
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> partner_yields{0};
  value body = velk::closure([&](value) {
    started.store(true, std::memory_order_release);
    while (!stop.load(std::memory_order_acquire)) {
      lib.yield(Val_unit);
      partner_yields.fetch_add(1, std::memory_order_relaxed);
    }
    return Val_unit;
  });
  velk::Root body_root(body);
  value partner = lib.thread_new(body);
  velk::Root partner_root(partner);
  // A yield hands over only once the partner waits for the master lock.
  while (!started.load(std::memory_order_acquire))
    lib.yield(Val_unit);
  int64_t t0 = now_ns();
  for (auto _ : state)
    lib.yield(Val_unit);
  int64_t took = now_ns() - t0;
  stop.store(true, std::memory_order_release);
  lib.join(partner);
  // Each of our yields ran the partner once (a tick can merge two of its turns into one).
  if (partner_yields.load() < int64_t(state.iterations()) / 2)
    fail(state, "the yields did not hand the master lock over");
  state.counters["ns_per_handover"] = double(took) / (double(state.iterations()) * 2);
}

// ---- Several threads, each doing empty blocking sections ------------------------------------

void ContendedRun::reset(int threads) {
  threads_ = threads;
  for (Slot &slot : slots) {
    slot.done.store(0, std::memory_order_relaxed);
    slot.start_ns = 0;
    slot.handovers = 0;
  }
  first_finished.store(false);
  left.store(0);
  fairness = 0;
  owner = -1;
}

void ContendedRun::finished_first(benchmark::State &state) {
  if (first_finished.exchange(true))
    return;
  // The thread that got through first: how far had the least served thread come meanwhile?
  int64_t least = int64_t(state.max_iterations);
  for (int t = 0; t < threads_; ++t)
    least = std::min(least, slots[t].done.load(std::memory_order_relaxed));
  fairness = double(least) / double(state.max_iterations);
}

void ContendedRun::report(benchmark::State &state, int64_t end_ns) {
  int64_t start = end_ns;
  for (int t = 0; t < threads_; ++t)
    if (slots[t].start_ns != 0)
      start = std::min(start, slots[t].start_ns);
  double ops = double(state.iterations()) * threads_;
  double handovers = 0;
  for (int t = 0; t < threads_; ++t)
    handovers += double(slots[t].handovers);
  if (end_ns > start) {
    state.counters["ops_per_s"] = ops / (double(end_ns - start) * 1e-9);
    state.counters["handovers_per_s"] = handovers / (double(end_ns - start) * 1e-9);
  }
  // 1: every operation took the lock from another thread; near 0: each thread ran in bursts.
  state.counters["handover_share"] = handovers / ops;
  // 1: every thread had done as many operations as the first to finish; 0: none had started.
  state.counters["fairness"] = fairness;
}

namespace {
ContendedRun contended_run;
} // namespace

// Thread 0 is domain 0's main thread; the others are foreign to the runtime and register in
// domain 0 for the run. Outside the timed loop every thread stays inside a blocking section, so
// that none holds the master lock at the benchmark's start and stop barriers. One iteration
// is one acquire and one release of the master lock (leave, then enter a blocking section);
// a hand-over is counted when the thread that leaves takes the lock from another thread.
void BM_BlockingSection_Contended(benchmark::State &state) {
  ContendedRun &run = contended_run;
  const bool main_thread = state.thread_index() == 0;
  bool registered = false;
  if (main_thread) {
    run.reset(state.threads());
    velk_enter_blocking_section();
  } else {
    registered = lib.c_register() == 1;
    if (!registered)
      fail(state, "velk_c_thread_register failed");
  }
  int64_t n = 0;
  for (auto _ : state) {
    velk_leave_blocking_section();
    run.held(state);
    velk_enter_blocking_section();
    run.progress(state, ++n);
  }
  int64_t end = now_ns();
  if (!main_thread) {
    if (registered && lib.c_unregister() != 1)
      fail(state, "velk_c_thread_unregister failed");
    run.left.fetch_add(1);
    return;
  }
  // The others need the master lock to unregister: wait for them outside managed code.
  while (run.left.load() != state.threads() - 1)
    sched_yield();
  velk_leave_blocking_section();
  run.report(state, end);
}

} // namespace vb

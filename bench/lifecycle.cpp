// SPDX-License-Identifier: MIT
// Threads' lives and what they cost the rest: create and join, the collector's walk over the
// records, the tick thread's toll on a busy thread, idle threads' memory, a domain's stop, and
// how long a thread that wakes up waits for a busy one to let it run.
#include <sched.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

#include "bench.hpp"

namespace vb {

void BM_CreateJoin(benchmark::State &state) {
  std::atomic<int64_t> ran{0};
  value body = velk::closure([&ran](value) {
    ran.fetch_add(1, std::memory_order_relaxed);
    return Val_unit;
  });
  velk::Root body_root(body);
  for (auto _ : state)
    lib.join(lib.thread_new(body));
  if (ran.load() != int64_t(state.iterations()))
    fail(state, "not every created thread ran before its join returned");
}

// What the runtime does for one thread, without the library: the managed stack and profiler
// state made and freed by the creator, the OS thread, and the signal stack that the thread
// installs and frees. The rest of BM_CreateJoin is the library's (and its hand-overs).
namespace {
void *signal_stack_only(void *) {
  velk_free_signal_stack(velk_init_signal_stack());
  return nullptr;
}
} // namespace

void BM_RuntimeOnly_CreateJoin(benchmark::State &state) {
  const uintnat wsize = velk_get_init_stack_wsize();
  for (auto _ : state) {
    stack_info *stack = velk_alloc_main_stack(wsize);
    memprof_thread_t memprof = velk_memprof_new_thread(velk_state);
    pthread_t thread;
    if (stack == nullptr || memprof == nullptr ||
        pthread_create(&thread, nullptr, signal_stack_only, nullptr) != 0) {
      fail(state, "the runtime or pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
    velk_memprof_delete_thread(memprof);
    velk_free_stack(stack);
  }
}

// ---- Root scanning --------------------------------------------------------------------------

namespace {
struct ScanTally {
  uintnat calls = 0;
  uintnat mix = 0;
};
void tally_root(void *data, value v, value *) {
  auto *t = static_cast<ScanTally *>(data);
  ++t->calls;
  t->mix ^= uintnat(v);
}

// The collector's call of the library's hook for domain 0 with `records` records: the main
// thread's and the others parked in blocking sections. Time per record, with an action that
// only counts.
void scan_parked(benchmark::State &state, size_t records) {
  ParkedThreads parked;
  if (parked.start(records - 1) != records - 1) {
    fail(state, "the system refused to make that many threads");
    return;
  }
  scan_roots_hook scan = velk_scan_roots_hook.load();
  ScanTally tally;
  int64_t t0 = now_ns();
  for (auto _ : state)
    scan(tally_root, 0, &tally, velk_state);
  int64_t took = now_ns() - t0;
  parked.release_and_join();
  benchmark::DoNotOptimize(tally.mix);
  // Each record gives at least its descriptor and its last exception.
  if (tally.calls < 2 * records * uintnat(state.iterations()))
    fail(state, "the hook did not reach every record");
  state.counters["ns_per_record"] = double(took) / double(state.iterations()) / double(records);
}

size_t scanned_records(benchmark::State &state) {
  return smoke ? std::min<size_t>(size_t(state.range(0)), 100) : size_t(state.range(0));
}

// Starts n threads that park, each on a gate of its own, then lets them end one at a time in a
// shuffled order (a fixed seed), each joined before the next is let go: the runtime gets their
// records and stacks back in an order unrelated to the one it gave them out in, as from a
// program whose threads end when their work is done. False when the system refused some.
bool end_threads_in_shuffled_order(size_t n) {
  std::vector<value> descriptors(n, Val_unit);
  velk__roots_block roots{};
  roots.next = velk_state->local_roots;
  roots.ntables = 1;
  roots.nitems = intnat(n);
  roots.tables[0] = descriptors.data();
  velk_state->local_roots = &roots;
  std::unique_ptr<Gate[]> gates(new Gate[n]);
  Tally parked;
  const size_t made = create_threads(descriptors, [&parked, &gates](size_t i) {
    return velk::closure([&parked, &gates, i](value) {
      parked.add();
      velk::Blocking outside;
      gates[i].wait();
      return Val_unit;
    });
  });
  velk::blocking([&] { parked.wait_for(long(made)); });
  std::vector<size_t> order(made);
  std::iota(order.begin(), order.end(), size_t(0));
  std::shuffle(order.begin(), order.end(), std::mt19937_64(20261221));
  for (size_t i : order) {
    gates[i].open();
    lib.join(descriptors[i]);
  }
  velk_state->local_roots = roots.next;
  return made == n;
}
} // namespace

// N records made once: the first threads of the process, their records and stacks fresh.
void BM_RootScan(benchmark::State &state) {
  scan_parked(state, scanned_records(state));
}

// N records of threads made after as many others had ended, in another order than they were
// made: what a long-running program has, whose new threads' records and stacks are the blocks
// that ended threads gave back.
void BM_RootScan_Recreated(benchmark::State &state) {
  const size_t records = scanned_records(state);
  const int os_threads = os_thread_count();
  if (!end_threads_in_shuffled_order(records - 1)) {
    fail(state, "the system refused to make that many threads");
    return;
  }
  // The ended threads' OS threads are gone before as many new ones start: the system's limit
  // of threads may not leave room for both.
  int64_t deadline = now_ns() + 60 * int64_t(1000000000);
  while (os_thread_count() > os_threads && now_ns() < deadline)
    sched_yield();
  scan_parked(state, records);
}

// ---- The tick thread's toll ----------------------------------------------------------------

namespace {

// Managed computation: arithmetic with a safepoint every 64 steps.
void compute(int64_t polls) {
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < polls; ++i) {
    for (int j = 0; j < 64; ++j)
      x = x * 6364136223846793005ull + 1442695040888963407ull;
    velk_poll();
  }
  benchmark::DoNotOptimize(x);
}

// Polls that take about `ns` of this thread's CPU time.
int64_t polls_for(int64_t ns) {
  int64_t polls = 1000;
  for (;;) {
    int64_t t0 = thread_cpu_ns();
    compute(polls);
    int64_t took = thread_cpu_ns() - t0;
    if (took >= 10000000 || polls >= (int64_t(1) << 40))
      return std::max<int64_t>(1, int64_t(double(polls) * double(ns) / double(took)));
    polls *= 4;
  }
}

// The cost, on the running thread, of one tick handled with nobody waiting: the request, the
// runtime's interrupt and its safepoint, minus a bare safepoint.
double tick_handling_ns() {
  const int64_t n = smoke ? 100 : 200000;
  atomic_uintnat &request = velk_state->requested_external_interrupt;
  int64_t t0 = thread_cpu_ns();
  for (int64_t i = 0; i < n; ++i) {
    request.store(1, std::memory_order_release);
    velk_interrupt_self();
    velk_poll();
  }
  int64_t t1 = thread_cpu_ns();
  for (int64_t i = 0; i < n; ++i)
    velk_poll();
  int64_t t2 = thread_cpu_ns();
  return double((t1 - t0) - (t2 - t1)) / double(n);
}

} // namespace

// The same CPU-bound managed loop with the domain's tick thread running (and one other thread
// parked, as a program with threads has) and with no tick thread. One iteration is four pairs
// of runs, each pair one of each in alternating order; the slowdown is the median over the
// pairs of this thread's CPU time (and wall time) with ticks against without. It is also
// modelled: the cost of handling one tick, measured here, times the ticks per second.
void BM_TickOverhead(benchmark::State &state) {
  ParkedThreads other;
  other.start(1); // starts the tick thread if none runs
  const int64_t polls = polls_for(smoke ? 1000000 : 50000000);
  std::vector<double> cpu_ratios, wall_ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < 4; ++pair) {
      int64_t cpu[2] = {0, 0}, wall[2] = {0, 0}; // [0]: tick thread running, [1]: none
      for (int k = 0; k < 2; ++k) {
        const int ticking = (pair + k) % 2; // ticking first in even pairs, last in odd ones
        state.PauseTiming();
        if (ticking == 0)
          run_empty_thread(); // starts the tick thread again
        else
          lib.cleanup(Val_unit); // stops and joins it
        state.ResumeTiming();
        int64_t w0 = now_ns(), c0 = thread_cpu_ns();
        compute(polls);
        cpu[ticking] = thread_cpu_ns() - c0;
        wall[ticking] = now_ns() - w0;
      }
      cpu_ratios.push_back(double(cpu[0]) / double(cpu[1]));
      wall_ratios.push_back(double(wall[0]) / double(wall[1]));
    }
  }
  run_empty_thread(); // as we found it: the domain has threads, so it has a tick thread
  double handling = tick_handling_ns();
  other.release_and_join();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["slowdown_pct"] = (median(cpu_ratios) - 1) * 100;
  state.counters["slowdown_wall_pct"] = (median(wall_ratios) - 1) * 100;
  state.counters["pairs"] = double(cpu_ratios.size());
  state.counters["tick_ns"] = handling;
  state.counters["model_pct"] = handling / (tick_period_ms() * 1e6) * 100; // one per period
}

// ---- Idle threads' memory -------------------------------------------------------------------

double idle_velk_bytes(size_t n) {
  run_empty_thread(); // the tick thread runs before the baseline reading
  ParkedThreads idle;
  idle.reserve(n);
  settle_memory(os_thread_count());
  int64_t before = resident_bytes();
  idle.start(n);
  int64_t after = resident_bytes();
  idle.release_and_join();
  return double(after - before) / double(n);
}

// Resident memory per idle thread: velk threads that started and now wait inside a blocking
// section, as a thread blocked in a system call does.
void BM_IdleThreadMemory(benchmark::State &state) {
  report_memory_readings(state, "velk");
}

// ---- Domain stop ---------------------------------------------------------------------------

// What a domain's first thread adds to its stop: a thread created and joined, which starts the
// domain's tick thread, then velk_thread_cleanup, which stops and joins it. Less BM_CreateJoin
// (whose tick thread stays), this is the tick thread's start and stop.
void BM_TickThreadStartStop(benchmark::State &state) {
  for (auto _ : state) {
    run_empty_thread();
    lib.cleanup(Val_unit);
  }
  run_empty_thread(); // as we found it: the domain has threads, so it has a tick thread
}

// Spawn and join of a domain whose body returns at once (argument 0) or first creates and joins
// one thread (argument 1), which starts the domain's tick thread: the stop then stops and joins
// that tick thread too.
void BM_DomainSpawnJoin(benchmark::State &state) {
  const bool with_thread = state.range(0) != 0;
  value body = velk::closure([with_thread](value) {
    if (with_thread)
      run_empty_thread();
    return Val_unit;
  });
  velk::Root body_root(body);
  for (auto _ : state)
    velk_domain_join(velk_domain_spawn(body));
}

// ---- Convoy --------------------------------------------------------------------------------

// A thread sleeps 1 ms in a blocking section, again and again, while this thread computes
// without ever blocking: how long after its sleep ends does the sleeper run? It waits for the
// master lock until the next tick makes the busy thread yield. One iteration is one sample.
void BM_ConvoyLatency(benchmark::State &state) {
  const int64_t sleep_ns = 1000000;
  std::vector<int64_t> samples(size_t(state.max_iterations), 0);
  std::atomic<int64_t> taken{0};
  std::atomic<bool> stop{false};
  value body = velk::closure([&](value) {
    // Samples until told to stop; a tick can let it take several while we look away.
    for (int64_t i = 0; !stop.load(std::memory_order_acquire); ++i) {
      int64_t t0 = now_ns();
      {
        velk::Blocking outside;
        timespec ms = {0, sleep_ns};
        nanosleep(&ms, nullptr);
      }
      if (size_t(i) < samples.size())
        samples[size_t(i)] = now_ns() - t0 - sleep_ns;
      taken.store(i + 1, std::memory_order_release);
    }
    return Val_unit;
  });
  velk::Root body_root(body);
  value sleeper = lib.thread_new(body);
  velk::Root sleeper_root(sleeper);
  int64_t wanted = 0;
  for (auto _ : state) {
    ++wanted;
    while (taken.load(std::memory_order_acquire) < wanted)
      compute(1000);
  }
  stop.store(true, std::memory_order_release);
  lib.join(sleeper);
  const size_t n = std::min(samples.size(), size_t(state.iterations()));
  std::vector<int64_t> sorted(samples.begin(), samples.begin() + std::ptrdiff_t(n));
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return double(sorted[std::min(size_t(q * double(n)), n - 1)]) * 1e-6; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = double(sorted.back()) * 1e-6;
}

} // namespace vb

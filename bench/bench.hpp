// SPDX-License-Identifier: MIT
// Shared pieces of the benchmark binary: the threads library's entry points, registration with
// a smoke mode, clocks and memory readings, gates that threads wait on outside managed code,
// and a pool of velk threads parked inside blocking sections.
//
// The binary's main thread is domain 0's main thread: it holds the master lock whenever it is
// not inside a blocking section. Every benchmark starts and ends in that state.
#ifndef VELK_BENCH_BENCH_HPP
#define VELK_BENCH_BENCH_HPP

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/threads.h>

namespace vb {

// The library's entry points, found by name in the loaded library.
struct Library {
  velk_primitive initialize = nullptr;
  velk_primitive thread_new = nullptr;
  velk_primitive join = nullptr;
  velk_primitive yield = nullptr;
  velk_primitive cleanup = nullptr;
  int (*c_register)() = nullptr;
  int (*c_unregister)() = nullptr;
  void (*interrupt_hook)() = nullptr;
};
extern Library lib;

// The runtime's own blocking-section hooks, as they were before the library replaced them.
struct RuntimeHooks {
  void (*enter)() = nullptr;
  void (*leave)() = nullptr;
};
extern RuntimeHooks runtime_hooks;

// True under --smoke: every benchmark runs a few fixed iterations, sizes may shrink.
extern bool smoke;

// Registers a benchmark; in smoke mode it runs `smoke_iterations` iterations.
benchmark::internal::Benchmark *add(const char *name, void (*fn)(benchmark::State &),
                                    benchmark::IterationCount smoke_iterations = 3);

// The tick period in effect, in ms: VELK_TICK_MS if the library accepts it, else 50.
int tick_period_ms();

// Marks the benchmark as failed (and the process's exit status with it).
void fail(benchmark::State &state, const std::string &why);
bool any_failure();

inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline int64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Resident memory of the process (/proc/self/statm), in bytes.
int64_t resident_bytes();
// OS threads of the process (/proc/self/status).
int os_thread_count();
// Waits (a few seconds at most) until the process has at most `threads` OS threads, so that
// threads that ended have given their stacks back, then returns freed heap pages to the OS: a
// memory reading that follows starts from what is really in use.
void settle_memory(int threads);

// Memory readings are taken in a fresh process each: what ran before in a process (pages that
// its allocators kept, stacks of threads that ended) would make a reading lower and unsteady.
// One iteration of a memory benchmark runs this binary again with a hidden flag
// (--memory-reading=KIND/N), which prints one reading and exits; the benchmark reports their
// median (bytes_per_thread), their minimum and maximum, and the thread count. KIND is "velk"
// or "pthread"; the benchmark's argument is N (shrunk under --smoke).
void report_memory_readings(benchmark::State &state, const char *kind);
// One reading in this process: resident bytes per thread of n started idle threads (velk
// threads parked in blocking sections, or bare pthreads waiting on a condition variable), or
// -1 if the threads could not be made.
double idle_velk_bytes(size_t n);
double idle_pthread_bytes(size_t n);

// Closed until opened, then open for good. Waiting is for threads outside managed code.
class Gate {
public:
  void open();
  void wait();

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A count that threads add to and others wait on (outside managed code).
class Tally {
public:
  void add();
  void wait_for(long n);

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long n_ = 0;
};

// Velk threads parked inside a blocking section until released. start(n) creates them and
// returns once every one has parked; release_and_join() lets them end and joins them. The
// descriptors are local roots from start() to release_and_join(): use it in LIFO order with
// other roots. The calling thread holds the master lock before and after each call.
class ParkedThreads {
public:
  ParkedThreads() = default;
  ParkedThreads(const ParkedThreads &) = delete;
  ParkedThreads &operator=(const ParkedThreads &) = delete;
  ~ParkedThreads();
  // Reserves room for n descriptors, so that start(n) allocates no native memory of its own.
  void reserve(size_t n) { descriptors_.reserve(n); }
  // Returns how many started: fewer than n when the system refuses more threads.
  size_t start(size_t n);
  void release_and_join();

private:
  std::vector<value> descriptors_;
  size_t started_count_ = 0;
  velk__roots_block roots_{};
  bool started_ = false;
  Gate gate_;
  Tally parked_;
};

// Creates a velk thread for each slot of `descriptors` (local roots of the caller), running
// body_of(i) for the i-th, until one cannot be created; returns how many were.
size_t create_threads(std::vector<value> &descriptors, const std::function<value(size_t)> &body_of);

// Runs one velk thread that returns at once and joins it. With the domain's tick thread
// stopped, this starts it again.
void run_empty_thread();

// The benchmarks; main.cpp registers them in the order of its table.
// Hand-overs of the master lock (switch.cpp).
void BM_BlockingSection_Uncontended(benchmark::State &state);
void BM_BlockingSection_Uncontended_LockStats(benchmark::State &state);
void BM_RuntimeOnly_BlockingSection(benchmark::State &state);
void BM_RuntimeDefaultHooks_BlockingSection(benchmark::State &state);
void BM_Yield_NoWaiter(benchmark::State &state);
void BM_Interrupt_NoWaiter(benchmark::State &state);
void BM_Yield_Handover(benchmark::State &state);
void BM_BlockingSection_Contended(benchmark::State &state);
// Threads' lives, the collector's hook, ticks and memory (lifecycle.cpp).
void BM_CreateJoin(benchmark::State &state);
void BM_RuntimeOnly_CreateJoin(benchmark::State &state);
void BM_RootScan(benchmark::State &state);
void BM_RootScan_Recreated(benchmark::State &state);
void BM_TickOverhead(benchmark::State &state);
void BM_IdleThreadMemory(benchmark::State &state);
void BM_ConvoyLatency(benchmark::State &state);
void BM_TickThreadStartStop(benchmark::State &state);
void BM_DomainSpawnJoin(benchmark::State &state);
// The limits, written with bare pthreads (limits.cpp): the condvar lock, two nested condvar
// locks and the compare-and-swap lock for each hand-over; a joined and a detached pthread.
void BM_Limit_CondvarLock_Uncontended(benchmark::State &state);
void BM_Limit_NestedCondvarLocks_Uncontended(benchmark::State &state);
void BM_Limit_CasLock_Uncontended(benchmark::State &state);
void BM_Limit_CondvarPingPong(benchmark::State &state);
void BM_Limit_NestedCondvarPingPong(benchmark::State &state);
void BM_Limit_FutexPingPong(benchmark::State &state);
void BM_Limit_CondvarLock_Contended(benchmark::State &state);
void BM_Limit_NestedCondvarLocks_Contended(benchmark::State &state);
void BM_Limit_CasLock_Contended(benchmark::State &state);
void BM_Limit_PthreadCreateJoin(benchmark::State &state);
void BM_Limit_DetachedPthreadEvent(benchmark::State &state);
// A domain spawned and joined whose body creates and joins two pthreads (limits.cpp).
void BM_Limit_DomainWithTwoPthreads(benchmark::State &state);
void BM_Limit_IdlePthreadMemory(benchmark::State &state);
// The workloads of CPython's concurrency benchmark, with N CPU-bound velk threads (ccbench.cpp).
void BM_CC_Throughput(benchmark::State &state);
void BM_CC_Latency(benchmark::State &state);
void BM_CC_Bandwidth(benchmark::State &state);

// Shared by the contended benchmark and its limits: per-thread progress and hand-overs, and the
// fairness of the split measured while every thread was still running.
struct ContendedRun {
  static constexpr int max_threads = 16;
  struct alignas(64) Slot {
    std::atomic<int64_t> done{0};
    int64_t start_ns = 0;
    int64_t handovers = 0; // times this thread took the lock from another one
  };
  Slot slots[max_threads];
  std::atomic<bool> first_finished{false};
  std::atomic<int> left{0}; // threads other than 0 that have finished their cleanup
  double fairness = 0;
  // The thread that held the lock last. Read and written only by the lock's holder, so the lock
  // under test orders every access.
  int owner = -1;

  // Thread 0, before the start barrier.
  void reset(int threads);
  // Each thread, once per iteration, while it holds the lock: a hand-over is a take by another
  // thread than the last holder (a releaser that takes the lock straight back is none).
  void held(benchmark::State &state) {
    const int self = state.thread_index();
    if (owner != self) {
      if (owner != -1)
        ++slots[self].handovers;
      owner = self;
    }
  }
  // Each thread, once per iteration, after its operation; n counts from 1.
  void progress(benchmark::State &state, int64_t n) {
    Slot &slot = slots[state.thread_index()];
    if (n == 1)
      slot.start_ns = now_ns();
    slot.done.store(n, std::memory_order_relaxed);
    if (n == int64_t(state.max_iterations))
      finished_first(state);
  }
  // Thread 0, after every other thread's cleanup; end_ns is when its own loop ended.
  void report(benchmark::State &state, int64_t end_ns);

private:
  void finished_first(benchmark::State &state);
  int threads_ = 0;
};

} // namespace vb

#endif

// SPDX-License-Identifier: MIT
// The benchmark binary: each velk workload beside its limits written with bare pthreads, in one
// process, so that a ratio comes from one run; and the workloads of CPython's concurrency
// benchmark on velk.
//
//   velk_bench [--smoke] [Google Benchmark flags]
//
// --smoke runs every benchmark for a few fixed iterations, with smaller thread counts, and
// fails (exit status 1) if a benchmark found something wrong; it asserts nothing about time.
// The memory benchmarks run this binary again for each reading (--memory-reading=KIND/N, not
// for use by hand). The tick period is the library's: VELK_TICK_MS in the environment sets it.
//
// The main thread starts the runtime, so it is domain 0's main thread and holds the master lock;
// Google Benchmark runs every single-threaded benchmark, and thread 0 of each multi-threaded
// one, on it.
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "bench.hpp"

namespace vb {

Library lib;
RuntimeHooks runtime_hooks;
bool smoke = false;

namespace {
std::atomic<bool> failed{false};
}

benchmark::internal::Benchmark *add(const char *name, void (*fn)(benchmark::State &),
                                    benchmark::IterationCount smoke_iterations) {
  benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name, fn);
  if (smoke)
    b->Iterations(smoke_iterations);
  return b;
}

int tick_period_ms() {
  const char *text = getenv("VELK_TICK_MS");
  if (text == nullptr || *text == '\0')
    return 50;
  long ms = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return 50;
    ms = std::min(ms * 10 + (*p - '0'), 100000L);
  }
  return ms >= 1 && ms <= 1000 ? int(ms) : 50;
}

void fail(benchmark::State &state, const std::string &why) {
  failed.store(true);
  state.SkipWithError(why.c_str());
}

bool any_failure() {
  return failed.load();
}

int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int os_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  return -1;
}

void settle_memory(int threads) {
  int64_t deadline = now_ns() + 5 * int64_t(1000000000);
  while (os_thread_count() > threads && now_ns() < deadline)
    sched_yield();
  malloc_trim(0);
}

namespace {

// The reading of a fresh process: this binary again, with the hidden flag, its output piped.
double fresh_reading(const char *kind, size_t n) {
  int out[2];
  if (pipe(out) != 0)
    return -1;
  const std::string flag = std::string("--memory-reading=") + kind + "/" + std::to_string(n);
  char exe[] = "/proc/self/exe";
  char *argv[] = {exe, const_cast<char *>(flag.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child;
  int err = posix_spawn(&child, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t got;
  while ((got = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, size_t(got));
  close(out[0]);
  if (err != 0)
    return -1;
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
    return -1;
  return std::stod(text);
}

} // namespace

void report_memory_readings(benchmark::State &state, const char *kind) {
  const size_t n = smoke ? std::min<size_t>(size_t(state.range(0)), 100) : size_t(state.range(0));
  std::vector<double> bytes;
  for (auto _ : state) {
    double reading = fresh_reading(kind, n);
    if (reading < 0) {
      fail(state, std::string("the ") + kind + " reading's process failed");
      return;
    }
    bytes.push_back(reading);
  }
  std::sort(bytes.begin(), bytes.end());
  state.counters["threads"] = double(n);
  state.counters["bytes_per_thread"] = bytes[bytes.size() / 2];
  state.counters["bytes_per_thread_min"] = bytes.front();
  state.counters["bytes_per_thread_max"] = bytes.back();
}

void Gate::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return open_; });
}

void Tally::add() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++n_;
  cv_.notify_all();
}

void Tally::wait_for(long n) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return n_ >= n; });
}

ParkedThreads::~ParkedThreads() {
  if (started_)
    release_and_join();
}

size_t ParkedThreads::start(size_t n) {
  descriptors_.assign(n, Val_unit);
  started_ = true;
  roots_.next = velk_state->local_roots;
  roots_.ntables = 1;
  roots_.nitems = intnat(n);
  roots_.tables[0] = descriptors_.data();
  velk_state->local_roots = &roots_;
  value body = velk::closure([this](value) {
    parked_.add();
    velk::Blocking outside;
    gate_.wait();
    return Val_unit;
  });
  velk::Root body_root(body);
  started_count_ = create_threads(descriptors_, [&body](size_t) { return body; });
  velk::Blocking outside;
  parked_.wait_for(long(started_count_));
  return started_count_;
}

void ParkedThreads::release_and_join() {
  gate_.open();
  for (size_t i = 0; i < started_count_; ++i)
    lib.join(descriptors_[i]);
  velk_state->local_roots = roots_.next;
  started_ = false;
}

size_t create_threads(std::vector<value> &descriptors,
                      const std::function<value(size_t)> &body_of) {
  size_t made = 0;
  // Under a callback: a creation that the system refuses raises, and the raise ends here; its
  // exception result says nothing that `made` does not.
  velk_callback_exn(velk::closure([&](value) {
                      while (made < descriptors.size()) {
                        descriptors[made] = lib.thread_new(body_of(made));
                        ++made;
                      }
                      return Val_unit;
                    }),
                    Val_unit);
  return made;
}

void run_empty_thread() {
  value body = velk::closure([](value) { return Val_unit; });
  lib.join(lib.thread_new(body));
}

} // namespace vb

namespace {

void find_library() {
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  auto sym = [](const char *name) {
    void *p = velk_find_library_symbol(name);
    if (p == nullptr) {
      fprintf(stderr, "velk_bench: the threads library has no %s\n", name);
      exit(2);
    }
    return p;
  };
  vb::lib.initialize = reinterpret_cast<velk_primitive>(sym("velk_thread_initialize"));
  vb::lib.thread_new = reinterpret_cast<velk_primitive>(sym("velk_thread_new"));
  vb::lib.join = reinterpret_cast<velk_primitive>(sym("velk_thread_join"));
  vb::lib.yield = reinterpret_cast<velk_primitive>(sym("velk_thread_yield"));
  vb::lib.cleanup = reinterpret_cast<velk_primitive>(sym("velk_thread_cleanup"));
  vb::lib.c_register = reinterpret_cast<int (*)()>(sym("velk_c_thread_register"));
  vb::lib.c_unregister = reinterpret_cast<int (*)()>(sym("velk_c_thread_unregister"));
  vb::lib.interrupt_hook = reinterpret_cast<void (*)()>(sym("velk_thread_interrupt_hook"));
}

// Each velk workload, then its limit. In smoke mode each runs a few fixed iterations.
void register_benchmarks() {
  using namespace vb;
  add("BM_BlockingSection_Uncontended", BM_BlockingSection_Uncontended, 20);
  add("BM_BlockingSection_Uncontended_LockStats", BM_BlockingSection_Uncontended_LockStats, 20);
  add("BM_Limit_CondvarLock_Uncontended", BM_Limit_CondvarLock_Uncontended, 20);
  add("BM_Limit_NestedCondvarLocks_Uncontended", BM_Limit_NestedCondvarLocks_Uncontended, 20);
  add("BM_Limit_CasLock_Uncontended", BM_Limit_CasLock_Uncontended, 20);
  add("BM_RuntimeOnly_BlockingSection", BM_RuntimeOnly_BlockingSection, 20);
  add("BM_RuntimeDefaultHooks_BlockingSection", BM_RuntimeDefaultHooks_BlockingSection, 20);
  add("BM_Yield_NoWaiter", BM_Yield_NoWaiter, 20);
  add("BM_Interrupt_NoWaiter", BM_Interrupt_NoWaiter, 20);
  add("BM_Yield_Handover", BM_Yield_Handover, 20);
  add("BM_Limit_CondvarPingPong", BM_Limit_CondvarPingPong, 20);
  add("BM_Limit_NestedCondvarPingPong", BM_Limit_NestedCondvarPingPong, 20);
  add("BM_Limit_FutexPingPong", BM_Limit_FutexPingPong, 20);
  add("BM_BlockingSection_Contended", BM_BlockingSection_Contended, 50)->Threads(2)->Threads(4);
  add("BM_Limit_CondvarLock_Contended", BM_Limit_CondvarLock_Contended, 50)->Threads(2)->Threads(4);
  add("BM_Limit_NestedCondvarLocks_Contended", BM_Limit_NestedCondvarLocks_Contended, 50)
      ->Threads(2)
      ->Threads(4);
  add("BM_Limit_CasLock_Contended", BM_Limit_CasLock_Contended, 50)->Threads(2)->Threads(4);
  add("BM_CreateJoin", BM_CreateJoin, 5)->Unit(benchmark::kMicrosecond);
  add("BM_Limit_PthreadCreateJoin", BM_Limit_PthreadCreateJoin, 5)->Unit(benchmark::kMicrosecond);
  add("BM_Limit_DetachedPthreadEvent", BM_Limit_DetachedPthreadEvent, 5)
      ->Unit(benchmark::kMicrosecond);
  add("BM_RuntimeOnly_CreateJoin", BM_RuntimeOnly_CreateJoin, 5)->Unit(benchmark::kMicrosecond);
  add("BM_TickThreadStartStop", BM_TickThreadStartStop, 3)->Unit(benchmark::kMicrosecond);
  add("BM_DomainSpawnJoin", BM_DomainSpawnJoin, 3)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
  add("BM_Limit_DomainWithTwoPthreads", BM_Limit_DomainWithTwoPthreads, 3)
      ->Unit(benchmark::kMicrosecond);
  add("BM_RootScan", BM_RootScan, 3)->Arg(1)->Arg(100)->Arg(10000);
  add("BM_RootScan_Recreated", BM_RootScan_Recreated, 3)->Arg(30000);
  add("BM_TickOverhead", BM_TickOverhead, 1)->Unit(benchmark::kMillisecond);
  // Each iteration is one reading in a fresh process; three make the median.
  for (auto *b : {add("BM_IdleThreadMemory", BM_IdleThreadMemory, 1),
                  add("BM_Limit_IdlePthreadMemory", BM_Limit_IdlePthreadMemory, 1)})
    b->Arg(1000)->Arg(10000)->Iterations(vb::smoke ? 1 : 3)->Unit(benchmark::kMillisecond);
  // One iteration per sample; the samples make the distribution, so their number is fixed.
  add("BM_ConvoyLatency", BM_ConvoyLatency, 2)
      ->Iterations(vb::smoke ? 2 : 100)
      ->Unit(benchmark::kMillisecond);
  // One iteration is one timed run of its own; N is the number of CPU-bound threads.
  add("BM_CC_Throughput", BM_CC_Throughput, 1)->DenseRange(1, 4)->Iterations(1);
  add("BM_CC_Latency", BM_CC_Latency, 1)->DenseRange(0, 4)->Iterations(1);
  add("BM_CC_Bandwidth", BM_CC_Bandwidth, 1)->DenseRange(0, 4)->Iterations(1);
}

// The hidden --memory-reading=KIND/N: one reading, printed alone on stdout.
int memory_reading(const char *spec) {
  const char *slash = strchr(spec, '/');
  if (slash == nullptr)
    return 2;
  const std::string kind(spec, slash);
  const size_t n = size_t(atol(slash + 1));
  double bytes = kind == "velk" ? vb::idle_velk_bytes(n) : vb::idle_pthread_bytes(n);
  if (bytes < 0)
    return 1;
  printf("%.1f\n", bytes);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> args;
  const char *reading = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0)
      vb::smoke = true;
    else if (strncmp(argv[i], "--memory-reading=", 17) == 0)
      reading = argv[i] + 17;
    else
      args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  int nargs = int(args.size()) - 1;

  velk_runtime_init(nullptr);
  vb::runtime_hooks = {velk_enter_blocking_section_hook, velk_leave_blocking_section_hook};
  find_library();
  vb::lib.initialize(Val_unit);
  if (reading != nullptr)
    return memory_reading(reading);

  register_benchmarks();

  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data()))
    return 1;
  benchmark::AddCustomContext("velk_smoke", vb::smoke ? "true" : "false");
  benchmark::AddCustomContext("velk_tick_ms", std::to_string(vb::tick_period_ms()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (vb::any_failure()) {
    fprintf(stderr, "velk_bench: a benchmark failed (see its error above)\n");
    return 1;
  }
  return 0;
}

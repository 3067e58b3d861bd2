// The benchmark binary: each velk workload beside its bare-pthreads baseline, in one process, so
// that a ratio comes from one run.
//
//   velk_bench [--smoke] [Google Benchmark flags]
//
// --smoke runs every benchmark for a few fixed iterations, with smaller thread counts, and
// fails (exit status 1) if a benchmark found something wrong; it asserts nothing about time.
//
// The main thread starts the runtime, so it is domain 0's main thread and holds the master lock;
// Google Benchmark runs every single-threaded benchmark, and thread 0 of each multi-threaded
// one, on it.
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "bench.hpp"

namespace vb {

Library lib;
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

void report_memory(benchmark::State &state, const char *what, size_t threads,
                   const std::vector<double> &bytes) {
  // Google Benchmark calls a benchmark several times while it settles the iteration count.
  static std::map<std::string, double> first;
  std::string key = std::string(what) + "/" + std::to_string(state.range(0));
  if (bytes.empty())
    return;
  first.emplace(key, bytes.front());
  state.counters["threads"] = double(threads);
  state.counters["bytes_per_thread"] = first[key];
  if (bytes.size() > 1) {
    double sum = 0;
    for (size_t i = 1; i < bytes.size(); ++i)
      sum += bytes[i];
    state.counters["bytes_per_thread_again"] = sum / double(bytes.size() - 1);
  }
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

void ParkedThreads::start(size_t n) {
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
  for (size_t i = 0; i < n; ++i)
    descriptors_[i] = lib.thread_new(body);
  velk::Blocking outside;
  parked_.wait_for(long(n));
}

void ParkedThreads::release_and_join() {
  gate_.open();
  for (value descriptor : descriptors_)
    lib.join(descriptor);
  velk_state->local_roots = roots_.next;
  started_ = false;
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
  add("BM_Limit_CondvarLock_Uncontended", BM_Limit_CondvarLock_Uncontended, 20);
  add("BM_RuntimeOnly_BlockingSection", BM_RuntimeOnly_BlockingSection, 20);
  add("BM_Yield_NoWaiter", BM_Yield_NoWaiter, 20);
  add("BM_Interrupt_NoWaiter", BM_Interrupt_NoWaiter, 20);
  add("BM_Yield_Handover", BM_Yield_Handover, 20);
  add("BM_Limit_CondvarPingPong", BM_Limit_CondvarPingPong, 20);
  add("BM_BlockingSection_Contended", BM_BlockingSection_Contended, 50)->Threads(2)->Threads(4);
  add("BM_Limit_CondvarLock_Contended", BM_Limit_CondvarLock_Contended, 50)->Threads(2)->Threads(4);
  add("BM_CreateJoin", BM_CreateJoin, 5)->Unit(benchmark::kMicrosecond);
  add("BM_Limit_PthreadCreateJoin", BM_Limit_PthreadCreateJoin, 5)->Unit(benchmark::kMicrosecond);
  add("BM_RuntimeOnly_CreateJoin", BM_RuntimeOnly_CreateJoin, 5)->Unit(benchmark::kMicrosecond);
  add("BM_RootScan", BM_RootScan, 3)->Arg(1)->Arg(100)->Arg(10000);
  add("BM_TickOverhead", BM_TickOverhead, 1)->Unit(benchmark::kMillisecond);
  add("BM_IdleThreadMemory", BM_IdleThreadMemory, 1)
      ->Arg(1000)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond);
  add("BM_Limit_IdlePthreadMemory", BM_Limit_IdlePthreadMemory, 1)
      ->Arg(1000)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond);
  // One iteration per sample; the samples make the distribution, so their number is fixed.
  add("BM_ConvoyLatency", BM_ConvoyLatency, 2)
      ->Iterations(vb::smoke ? 2 : 100)
      ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0)
      vb::smoke = true;
    else
      args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  int nargs = int(args.size()) - 1;

  velk_runtime_init(nullptr);
  find_library();
  vb::lib.initialize(Val_unit);

  register_benchmarks();

  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data()))
    return 1;
  benchmark::AddCustomContext("velk_smoke", vb::smoke ? "true" : "false");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (vb::any_failure()) {
    fprintf(stderr, "velk_bench: a benchmark failed (see its error above)\n");
    return 1;
  }
  return 0;
}

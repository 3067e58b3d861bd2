// SPDX-License-Identifier: MIT
// velk demo: preemptive threads at work on the reference runtime, with the threads library
// loaded by dlopen as a runtime would load it.
//
// Each domain runs CPU-bound threads (they never block or yield: only the 50 ms tick moves
// them), threads that do blocking work (a real sleep, or a read from a pipe that a plain OS
// thread feeds, inside a blocking section) and a thread that yields after each short burst of
// work. While it runs, a progress line; at the end, a table per thread of its turns on its
// domain's master lock, and an SVG timeline of who held each lock when, coloured by what freed
// the lock before each turn, both learned from the runtime's call recorder. The same run as
// trace events (Perfetto, chrome://tracing) is the threads library's own: the demo runs with
// VELK_TRACE, whose file the library writes at the demo's exit, with the threads named by kind.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/testing.h>

#include "timeline.hpp"

using demo::Kind;
using demo::Mark;
using demo::ThreadInfo;

namespace {

// ---- Options --------------------------------------------------------------------------------

struct Options {
  int domains = 2;
  // The thread counts are per domain. With the defaults, two domains of 2 + 2 + 1 workers make 10
  // workers, and main adds one thread of kind main to each domain, so the table lists 12.
  int cpu = 2;
  int blocking = 2;
  int yielders = 1;
  double seconds = 3.0;
  uint64_t seed = 1;
  std::string timeline; // empty: next to the executable
  std::string trace;    // empty: the timeline's path, with .json for .svg
  bool no_timeline = false;
  std::string turns; // CSV of every turn, if given
};

void usage(FILE *to) {
  fprintf(to, "usage: velk-demo [options]\n"
              "  --domains N      domains that run threads (1-4, default 2)\n"
              "  --cpu N          CPU-bound threads per domain (0-8, default 2)\n"
              "  --blocking N     threads per domain doing blocking work, alternately sleeps and\n"
              "                   pipe reads (0-8, default 2)\n"
              "  --yielders N     threads per domain that yield after each burst (0-4, default 1)\n"
              "  --seconds S      how long the threads work (0.2-60, default 3)\n"
              "  --seed N         seed of the random bursts, sleeps and pipe writes (default 1)\n"
              "  --timeline FILE  where to write the SVG timeline (default: velk-timeline.svg\n"
              "                   next to this program)\n"
              "  --trace FILE     where the threads library writes the run as trace events\n"
              "                   (VELK_TRACE), for Perfetto or chrome://tracing (default: the\n"
              "                   timeline's path, .json for .svg)\n"
              "  --no-timeline    write neither\n"
              "  --turns FILE     also write every turn on a lock as CSV\n");
}

// Accepts a whole decimal number in [lo, hi] and leaves *out untouched on failure. errno is
// cleared first because strtol reports overflow through it; end == s rejects an empty string and
// the *end test rejects a tail such as "12x".
bool parse_int(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

// The options that take a value; --help and --no-timeline take none.
const char *const valued_options[] = {"--domains",  "--cpu",     "--blocking",
                                      "--yielders", "--seconds", "--seed",
                                      "--timeline", "--trace",   "--turns"};

// Fills *o from the arguments and returns false, after a message on stderr, at the first bad one;
// --help exits the process from here. A later occurrence of an option overwrites an earlier one.
bool parse_options(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      exit(0);
    }
    if (a == "--no-timeline") {
      o->no_timeline = true;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      fprintf(stderr, "velk-demo: unexpected argument %s (every option begins with --)\n",
              a.c_str());
      return false;
    }
    // Unknown names stop here, before a value is consumed. The chain of branches below relies on
    // it: its last else takes whatever is left to be --turns, so a name added to valued_options
    // needs a branch of its own.
    if (std::find(std::begin(valued_options), std::end(valued_options), a) ==
        std::end(valued_options)) {
      fprintf(stderr, "velk-demo: unknown option %s\n", a.c_str());
      return false;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "velk-demo: %s needs a value\n", a.c_str());
      return false;
    }
    // The next argument is taken as the value whatever it looks like: in "--cpu --blocking 3" the
    // value of --cpu is "--blocking", which parse_int refuses.
    const char *v = argv[++i];
    long n = 0;
    bool ok = true;
    if (a == "--domains")
      ok = parse_int(v, 1, 4, &n), o->domains = int(n);
    else if (a == "--cpu")
      ok = parse_int(v, 0, 8, &n), o->cpu = int(n);
    else if (a == "--blocking")
      ok = parse_int(v, 0, 8, &n), o->blocking = int(n);
    else if (a == "--yielders")
      ok = parse_int(v, 0, 4, &n), o->yielders = int(n);
    else if (a == "--seed") {
      char *end = nullptr;
      errno = 0;
      o->seed = strtoull(v, &end, 10);
      ok = errno == 0 && end != v && *end == '\0';
    } else if (a == "--seconds") {
      char *end = nullptr;
      o->seconds = strtod(v, &end);
      // The range is written as two comparisons that must hold, so "nan", which strtod accepts, is
      // refused as well: it compares false with both bounds.
      ok = end != v && *end == '\0' && o->seconds >= 0.2 && o->seconds <= 60;
    } else if (a == "--timeline")
      o->timeline = v;
    else if (a == "--trace")
      o->trace = v;
    else
      o->turns = v;
    if (!ok) {
      fprintf(stderr, "velk-demo: bad value for %s: %s\n", a.c_str(), v);
      return false;
    }
  }
  // Besides being pointless, a run without workers would have run_domain allocate a descriptor
  // block of size zero.
  if (o->cpu + o->blocking + o->yielders == 0) {
    fprintf(stderr, "velk-demo: no threads to run\n");
    return false;
  }
  return true;
}

// ---- Shared state of the run -----------------------------------------------------------------

struct Library {
  // Entry points looked up by name in main, since the library is loaded at run time; main checks
  // that none is null before the first call through them.
  velk_primitive initialize, thread_new, join, yield, self, id, set_name;
};

Library lib;
Options opts;
uint64_t deadline_ns; // CLOCK_MONOTONIC; written before any worker starts
demo::Recording recording;
// Indexed by slot. The pointers keep every ThreadInfo at a fixed address while the vector grows,
// and the vector stops changing before any other thread starts, so workers hold raw pointers and
// the progress thread walks it without a lock.
std::vector<std::unique_ptr<ThreadInfo>> threads;
std::vector<int> pipe_read_fd; // by slot; -1 for threads that read no pipe

// The monotonic clock serves deadlines and wall times; Worker::burst passes the thread's CPU clock
// instead. Values of the two clocks must not be mixed.
uint64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

bool time_is_up() {
  return now_ns() >= deadline_ns;
}

// ---- Managed work ------------------------------------------------------------------------------

// Some honest computation between safepoints.
uint64_t churn(uint64_t x) {
  // A xorshift generator: a nonzero state never becomes zero, while zero would stay zero.
  // run_worker starts x from a large constant xored with a small slot number, so it is nonzero.
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// One chunk of managed work: computation, a little allocation (the heap fills and is
// collected under the threads' feet), and a safepoint, where a tick's interrupt is taken.
struct Worker {
  ThreadInfo *info;
  std::mt19937_64 rng;
  uint64_t x;
  // The head of a list on the managed heap. It has to be registered as a root for as long as
  // chunks run, which run_worker does, because a collection can move the cells and must update
  // this field.
  value list = Val_unit;
  int length = 0;

  void chunk() {
    x = churn(x);
    // Dropping the head makes the older cells garbage, which bounds the live data. The reset
    // happens on every 200th chunk, and that chunk still adds its own cell, so the list grows from
    // 1 to at most 200 cells between resets.
    if (++length == 200) {
      list = Val_unit;
      length = 0;
    }
    value cell = velk_alloc_3(0, Val_long(x & 0xffff), list, Val_unit);
    list = cell;
    // Relaxed order is enough for a plain counter: no other data is published through it.
    info->work.fetch_add(1, std::memory_order_relaxed);
    velk_poll();
  }

  // Works for about `ns` of this thread's own CPU time (time spent waiting does not count).
  void burst(uint64_t ns) {
    // The loop tests after the chunk, so even a burst begun past the deadline does one chunk. The
    // deadline test is needed too: a thread waiting for the lock uses little CPU time, and its
    // burst could otherwise run on long after the end.
    uint64_t start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    do
      chunk();
    while (now_ns(CLOCK_THREAD_CPUTIME_ID) - start < ns && !time_is_up());
  }

  // Takes bounds in microseconds, both inclusive, and returns nanoseconds: between(100, 800) gives
  // 100000 to 800000, in steps of 1000.
  uint64_t between(uint64_t lo_us, uint64_t hi_us) {
    return std::uniform_int_distribution<uint64_t>(lo_us, hi_us)(rng) * 1000;
  }
};

// Must run on the thread that t describes, while it runs managed code, since it asks the library
// and the runtime about the current thread. The ids stored here link a planned slot to the numbers
// the runtime uses; they are atomics because the progress thread may read the entry at the same
// time.
void register_self(ThreadInfo *t) {
  // The name its track has in the trace: "cpu (thread 2)".
  lib.set_name(velk_copy_string(demo::kind_name(t->kind)));
  t->id.store(Long_val(lib.id(lib.self(Val_unit))));
  t->domain.store(velk_state->id);
  t->recorder.store(velk_recorder_thread_number());
  t->memprof.store(reinterpret_cast<uintptr_t>(velk_memprof_current()));
  demo::mark(Mark::registered, unsigned(t->slot));
}

// Blocking work: the call is timed inside the blocking section, around the system call only.
void blocking_call(ThreadInfo *t, uint64_t sleep_ns, int fd, bool *eof) {
  uint64_t start, end;
  {
    // The section lasts until the inner brace. Nothing in this scope may touch the managed heap,
    // as other threads of the domain can run and collect meanwhile.
    velk::Blocking section;
    start = now_ns();
    // A negative fd selects the sleep; otherwise sleep_ns is ignored and the thread waits for one
    // byte.
    if (fd < 0) {
      struct timespec ts = {time_t(sleep_ns / 1000000000u), long(sleep_ns % 1000000000u)};
      // nanosleep writes the remaining time back into ts, so a signal makes it sleep the rest and
      // not the whole time again.
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    } else {
      char byte;
      ssize_t n;
      do
        n = read(fd, &byte, 1);
      while (n < 0 && errno == EINTR);
      *eof = n <= 0;
    }
    // Taken before the section is left, so that waiting to get the domain's lock back does not
    // count as blocking work. The wake mark sits here for the same reason: it separates the end of
    // the system call from the wait that follows.
    end = now_ns();
    demo::mark(Mark::wake);
  }
  t->blocking_ns.fetch_add(end - start, std::memory_order_relaxed);
  t->blocking_calls.fetch_add(1, std::memory_order_relaxed);
}

// The body of every worker. It registers first, works by kind until the deadline, and sets
// finished last, which report checks.
value run_worker(ThreadInfo *t) {
  register_self(t);
  // Each slot gets its own random sequence, repeatable for a given seed: seed 1 and slot 3 give
  // 1000003 + 23757 = 1023760. The interleaving of the threads still differs from run to run.
  Worker w{t, std::mt19937_64(opts.seed * 1000003u + uint64_t(t->slot) * 7919u),
           0x9e3779b97f4a7c15ull ^ uint64_t(t->slot)};
  velk::Root list_root(w.list);
  switch (t->kind) {
  case Kind::cpu:
    // No yield and no blocking call here: the safepoint in each chunk is where such a thread can
    // be made to give up the lock.
    while (!time_is_up())
      w.chunk();
    break;
  case Kind::sleeper:
  case Kind::reader: {
    bool eof = false;
    // Sleepers and readers share this loop; pipe_read_fd, -1 for a sleeper, decides what
    // blocking_call does. A reader waiting in read when the time runs out is released by
    // feed_pipes closing the other end.
    while (!time_is_up() && !eof) {
      w.burst(w.between(100, 800));
      blocking_call(t, w.between(20000, 120000), pipe_read_fd[t->slot], &eof);
    }
    break;
  }
  case Kind::yielder:
    while (!time_is_up()) {
      w.burst(w.between(1000, 4000));
      // The two marks bracket the call, so the recording shows when the yield was asked for and
      // when this thread ran again.
      demo::mark(Mark::yield_begin);
      lib.yield(Val_unit);
      demo::mark(Mark::yield_end);
      t->yields.fetch_add(1, std::memory_order_relaxed);
    }
    break;
  case Kind::main:
    break;
  }
  t->finished.store(true);
  demo::mark(Mark::end);
  return Val_unit;
}

// A domain's own thread: starts its workers, then joins them in order.
value run_domain(int plan_domain) {
  ThreadInfo *self = nullptr;
  std::vector<ThreadInfo *> workers;
  // Sorts out this domain's share of the plan. main adds one entry of kind main per domain, so
  // self is set once the loop ends.
  for (auto &t : threads) {
    if (t->plan_domain != plan_domain)
      continue;
    if (t->kind == Kind::main)
      self = t.get();
    else
      workers.push_back(t.get());
  }
  register_self(self);
  value descriptors = velk_alloc(workers.size(), 0);
  // Rooted before the first thread is created: creating threads allocates, and a collection may
  // move the block.
  velk::Root root(descriptors);
  for (size_t i = 0; i < workers.size(); ++i) {
    ThreadInfo *t = workers[i];
    // The descriptor goes into d first, and the field's address is computed afterwards. Were both
    // in one expression, the address could be taken before thread_new allocates and be stale once
    // the block has moved.
    value d = lib.thread_new(velk::closure([t](value) { return run_worker(t); }));
    velk_modify(&Field(descriptors, i), d);
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    demo::mark(Mark::join, unsigned(workers[i]->slot));
    lib.join(Field(descriptors, i));
  }
  self->finished.store(true);
  return Val_unit;
}

// ---- Plain OS threads: the pipe feeder and the progress line ------------------------------------

// Writes one byte into each reader's pipe at random intervals until the time is up, then
// closes the pipes so that every reader sees the end.
void feed_pipes(std::vector<int> write_fds, uint64_t seed) {
  std::mt19937_64 rng(seed ^ 0x5eedf00dull);
  std::uniform_int_distribution<uint64_t> gap_us(20000, 150000);
  std::vector<uint64_t> due(write_fds.size());
  // Every pipe has its own due time, so the readers wake independently of one another.
  for (auto &d : due)
    d = now_ns() + gap_us(rng) * 1000;
  // Without readers the list is empty and the thread ends at once.
  while (!write_fds.empty()) {
    size_t next = size_t(std::min_element(due.begin(), due.end()) - due.begin());
    uint64_t now = now_ns();
    if (now >= deadline_ns)
      break;
    // Sleeps to the next due byte or the deadline, whichever is nearer, then goes round again to
    // read the clock. An interrupted sleep therefore neither writes early nor misses the deadline.
    uint64_t until = std::min(due[next], deadline_ns);
    if (until > now) {
      uint64_t wait = until - now;
      struct timespec ts = {time_t(wait / 1000000000u), long(wait % 1000000000u)};
      nanosleep(&ts, nullptr);
      continue;
    }
    char byte = 'v';
    if (write(write_fds[next], &byte, 1) < 0)
      break;
    due[next] = now_ns() + gap_us(rng) * 1000;
  }
  // Reached after the deadline and after a failed write alike. This thread alone closes the write
  // ends; without it a reader could wait in read for ever and its domain's join would not return.
  for (int fd : write_fds)
    close(fd);
}

class Progress {
public:
  Progress() : tty_(isatty(STDOUT_FILENO) == 1) {}
  // start_ns_ is set before the thread is created, so run reads it without a lock.
  void start(uint64_t start_ns) {
    start_ns_ = start_ns;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      // Setting the flag under the mutex keeps the notification from falling between the waiter's
      // test of the flag and its sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Printed after the join, so two threads never write the line at once. On a terminal it leaves
    // the final figures and ends the line that was being redrawn.
    if (tty_) {
      print_line();
      fputc('\n', stdout);
      fflush(stdout);
    }
  }

private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto period = std::chrono::milliseconds(tty_ ? 100 : 1000);
    // wait_for returns false when the period passes without a stop, which prints a line, and true
    // once stopping_ is set, which ends the thread without waiting out the period.
    while (!cv_.wait_for(lock, period, [this] { return stopping_; }))
      print_line();
  }

  void print_line() {
    char line[512];
    size_t n = 0;
    auto add = [&](const char *fmt, auto... args) {
      // snprintf returns the length it would have needed, so after a cut n is at or beyond the
      // buffer's size and later pieces are skipped; the unsigned subtraction cannot wrap.
      if (n < sizeof line)
        n += size_t(snprintf(line + n, sizeof line - n, fmt, args...));
    };
    add("[%4.1f/%.1f s] lock turns", double(now_ns() - start_ns_) / 1e9, opts.seconds);
    uint64_t ticks = 0, calls = 0, yields = 0;
    for (int d = 0; d < demo::Recording::max_domains; ++d) {
      bool used = false;
      // A domain is shown once one of its threads has registered, so early lines may list fewer
      // domains than were asked for.
      for (auto &t : threads)
        used = used || t->domain.load() == d;
      if (!used)
        continue;
      add(" d%d %llu", d, (unsigned long long)recording.live[d].acquires.load());
      ticks += recording.live[d].ticks.load();
    }
    for (auto &t : threads) {
      calls += t->blocking_calls.load(std::memory_order_relaxed);
      yields += t->yields.load(std::memory_order_relaxed);
    }
    add(" | ticks %llu | blocking calls %llu | yields %llu | GCs %llu", (unsigned long long)ticks,
        (unsigned long long)calls, (unsigned long long)yields,
        (unsigned long long)recording.collections.load());
    if (tty_) {
      struct winsize ws;
      size_t cols = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 100;
      // Keeps the line shorter than the terminal: at 80 columns, 80 characters or more are cut to
      // 79. A wrapped line could not be redrawn, since the carriage return goes back to the start
      // of the last row only.
      if (strlen(line) >= cols)
        line[cols - 1] = '\0';
      printf("\r\033[K%s", line);
    } else {
      printf("%s\n", line);
    }
    fflush(stdout);
  }

  bool tty_;
  uint64_t start_ns_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// ---- Report ----------------------------------------------------------------------------------

double ms(uint64_t ns) {
  return double(ns) / 1e6;
}

// Takes a copy, as it sorts. For an even count it returns the upper of the two middle values: 10,
// 20, 30, 40 gives v[2] = 30. Empty input gives 0.
uint64_t median(std::vector<uint64_t> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line per turn: which thread held which domain's lock when, how it got it and how the
// turn ended ("other": still held when the recording stopped).
bool write_turns(const demo::Timeline &tl, const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr)
    return false;
  fprintf(f, "domain,thread,kind,start_ms,end_ms,after,ended_by\n");
  for (const demo::Track &tr : tl.tracks)
    for (const demo::Turn &t : tr.turns)
      fprintf(f, "%d,%ld,%s,%.3f,%.3f,%s,%s\n", tr.info->domain.load(), tr.info->id.load(),
              demo::kind_name(tr.info->kind), ms(t.start), ms(t.end), demo::cause_name(t.how),
              demo::cause_name(t.ended_by));
  // The error flag must be read before fclose, after which f is invalid. fclose is checked too,
  // because the last buffered data may fail only when flushed there.
  bool ok = !ferror(f);
  return fclose(f) == 0 && ok;
}

std::string default_timeline_path() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0)
    return "velk-timeline.svg";
  // readlink does not terminate the string; the call above leaves one byte free for this.
  exe[n] = '\0';
  std::string dir(exe);
  size_t slash = dir.rfind('/');
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) +
         "/velk-timeline.svg";
}

// The trace file beside an SVG timeline: the same name with .json for .svg.
std::string trace_path_for(const std::string &svg) {
  const std::string ext = ".svg";
  // "run.svg" becomes "run.json" and "out" becomes "out.json". A name that is nothing but ".svg"
  // has no stem to keep and becomes ".svg.json".
  if (svg.size() > ext.size() && svg.compare(svg.size() - ext.size(), ext.size(), ext) == 0)
    return svg.substr(0, svg.size() - ext.size()) + ".json";
  return svg + ".json";
}

// Prints the table and the summary; returns false when the run shows something wrong.
bool report(const demo::Timeline &tl, uint64_t wall_ns) {
  using demo::Cause;
  printf("\n%-7s %-6s %-5s %10s %6s  %-30s %9s %13s %14s\n", "thread", "domain", "kind",
         "held (ms)", "share", "turns, by what freed the lock", "preempted", "longest wait",
         "blocking work");
  printf("%-7s %-6s %-5s %10s %6s  %5s %6s %5s %5s %6s %9s %13s %14s\n", "", "", "", "", "", "tick",
         "block", "yield", "end", "start", "(ticks)", "(ms)", "(ms, calls)");
  uint64_t blocking_sum = 0;
  int blocking_threads = 0;
  bool ok = true;
  std::vector<uint64_t> cpu_tick_turns;
  for (const demo::Track &tr : tl.tracks) {
    const ThreadInfo &t = *tr.info;
    // got counts a thread's turns by what freed the lock before them; gave counts them by how they
    // ended, so gave[tick] in the "preempted" column is the turns that a tick took away.
    auto got = [&](Cause c) { return (unsigned long long)tr.got[int(c)]; };
    char blocking[32] = "-";
    if (t.kind == Kind::sleeper || t.kind == Kind::reader) {
      snprintf(blocking, sizeof blocking, "%.0f, %llu", ms(t.blocking_ns.load()),
               (unsigned long long)t.blocking_calls.load());
      blocking_sum += t.blocking_ns.load();
      ++blocking_threads;
    }
    printf("%-7ld %-6d %-5s %10.1f %5.1f%%  %5llu %6llu %5llu %5llu %6llu %9llu %13.1f %14s\n",
           t.id.load(), t.domain.load(), demo::kind_name(t.kind), ms(tr.held_ns),
           100.0 * double(tr.held_ns) / double(std::max<uint64_t>(1, tl.duration_ns)),
           got(Cause::tick), got(Cause::blocking), got(Cause::yield), got(Cause::end),
           got(Cause::start), (unsigned long long)tr.gave[int(Cause::tick)], ms(tr.longest_wait_ns),
           blocking);
    // Turns that ended for another reason, such as the end of the thread, are left out, so the
    // median can be set against the tick period.
    if (t.kind == Kind::cpu)
      for (const demo::Turn &turn : tr.turns)
        if (turn.ended_by == Cause::tick)
          cpu_tick_turns.push_back(turn.end - turn.start);
    if (!t.finished.load()) {
      printf("  thread %ld did not finish its work\n", t.id.load());
      ok = false;
    }
    if (tr.turns.empty()) {
      printf("  thread %ld never held its domain's lock\n", t.id.load());
      ok = false;
    }
  }
  printf("\n");
  for (const demo::DomainSummary &d : tl.domains) {
    printf("domain %d: lock held %.1f%% of the time; turns after a tick %llu, a blocking "
           "section %llu, a yield %llu, a thread end %llu\n",
           d.id, 100.0 * double(d.held_ns) / double(std::max<uint64_t>(1, tl.duration_ns)),
           (unsigned long long)d.turns[int(Cause::tick)],
           (unsigned long long)d.turns[int(Cause::blocking)],
           (unsigned long long)d.turns[int(Cause::yield)],
           (unsigned long long)d.turns[int(Cause::end)]);
    if (d.overlaps != 0) {
      printf("  ERROR: %llu times two threads of domain %d held its lock at once\n",
             (unsigned long long)d.overlaps, d.id);
      ok = false;
    }
  }
  if (!cpu_tick_turns.empty())
    printf("CPU-bound turns that a tick ended: %zu, median %.1f ms (the tick period is 50 ms)\n",
           cpu_tick_turns.size(), ms(median(cpu_tick_turns)));
  // The sum can exceed the wall time because blocking calls overlap: four threads blocked for 2.4
  // s each in a 3.0 s run give 9.6 s, shown as 3.2x.
  if (blocking_threads > 0)
    printf("blocking work: %.2f s summed over %d threads, done in %.2f s of wall time (%.1fx): "
           "it overlapped the computation and itself\n",
           double(blocking_sum) / 1e9, blocking_threads, double(wall_ns) / 1e9,
           double(blocking_sum) / double(std::max<uint64_t>(1, wall_ns)));
  printf("%zu collections moved the heap under the threads\n", tl.collections.size());
  // A note only: it does not change the result, unlike the overlaps and unfinished threads above.
  if (tl.unknown_releases != 0)
    printf("note: %llu releases of the lock by a thread that was not seen taking it\n",
           (unsigned long long)tl.unknown_releases);
  return ok;
}

} // namespace

// Sets up the runtime, builds the plan, runs it under the recorder and then reports. Returns 2 for
// bad options and 1 for a failed setup, a failed check or an output file that cannot be written.
int main(int argc, char **argv) {
  if (!parse_options(argc, argv, &opts)) {
    usage(stderr);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  velk_runtime_init(nullptr);
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  lib.initialize = velk_find_primitive("velk_thread_initialize");
  lib.thread_new = velk_find_primitive("velk_thread_new");
  lib.join = velk_find_primitive("velk_thread_join");
  lib.yield = velk_find_primitive("velk_thread_yield");
  lib.self = velk_find_primitive("velk_thread_self");
  lib.id = velk_find_primitive("velk_thread_id");
  lib.set_name = velk_find_primitive("velk_set_current_thread_name");
  if (!lib.initialize || !lib.thread_new || !lib.join || !lib.yield || !lib.self || !lib.id ||
      !lib.set_name) {
    fprintf(stderr, "velk-demo: the threads library lacks a primitive\n");
    return 1;
  }
  // The library reads VELK_TRACE when it is initialized, and writes the file at the exit.
  const std::string timeline_path = opts.timeline.empty() ? default_timeline_path() : opts.timeline;
  const std::string trace_path = opts.trace.empty() ? trace_path_for(timeline_path) : opts.trace;
  // This replaces a VELK_TRACE already in the environment; with --no-timeline the variable is left
  // as it was.
  if (!opts.no_timeline)
    setenv("VELK_TRACE", trace_path.c_str(), 1);
  lib.initialize(Val_unit);

  // The plan: per domain, its own thread and its workers.
  std::vector<int> write_fds;
  for (int d = 0; d < opts.domains; ++d) {
    auto add = [&](Kind k) {
      auto t = std::make_unique<ThreadInfo>();
      // The slot is the index in both threads and pipe_read_fd, so every call must push exactly
      // one entry to each. With the defaults a domain takes six slots: domain 0 has 0 to 5 with
      // its reader at 4, and domain 1 has 6 to 11 with its reader at 10.
      t->slot = int(threads.size());
      t->plan_domain = d;
      t->kind = k;
      int fd = -1;
      if (k == Kind::reader) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
          perror("velk-demo: pipe");
          exit(1);
        }
        fd = p[0];
        write_fds.push_back(p[1]);
      }
      pipe_read_fd.push_back(fd);
      threads.push_back(std::move(t));
    };
    add(Kind::main);
    for (int i = 0; i < opts.cpu; ++i)
      add(Kind::cpu);
    for (int i = 0; i < opts.blocking; ++i)
      add(i % 2 == 0 ? Kind::sleeper : Kind::reader);
    for (int i = 0; i < opts.yielders; ++i)
      add(Kind::yielder);
  }

  printf("velk demo: %d domain%s with %d CPU-bound, %d blocking and %d yielding thread%s%s, "
         "for %.1f s (seed %llu)\n",
         opts.domains, opts.domains == 1 ? "" : "s", opts.cpu, opts.blocking, opts.yielders,
         opts.yielders == 1 ? "" : "s", opts.domains == 1 ? "" : " each", opts.seconds,
         (unsigned long long)opts.seed);

  // The listener is in place before recording starts and is removed after it stops, so no event of
  // the run arrives without a receiver.
  velk_recorder_set_listener(
      [](const velk_event *ev, void *data) { static_cast<demo::Recording *>(data)->listen(*ev); },
      &recording);
  velk_recorder_start();
  demo::mark(Mark::begin);
  uint64_t start = now_ns();
  // Set before the feeder, the progress thread and the domains start. They read it without
  // synchronization, so it must not change from here on.
  deadline_ns = start + uint64_t(opts.seconds * 1e9);
  std::thread feeder(feed_pipes, write_fds, opts.seed);
  Progress progress;
  progress.start(start);

  std::vector<velk_domain_handle *> others;
  for (int d = 1; d < opts.domains; ++d)
    others.push_back(velk_domain_spawn(velk::closure([d](value) { return run_domain(d); })));
  // The main thread serves as domain 0's own thread, so the other domains have to be spawned first
  // for all of them to work at the same time.
  run_domain(0);
  for (velk_domain_handle *h : others)
    velk_domain_join(h);
  uint64_t wall = now_ns() - start;

  velk_recorder_stop();
  velk_recorder_set_listener(nullptr, nullptr);
  progress.stop();
  feeder.join();
  // The read ends are closed last: the readers have been joined and the feeder has ended. Closed
  // earlier, a write by the feeder would raise SIGPIPE, which by default kills the process.
  for (int fd : pipe_read_fd)
    if (fd >= 0)
      close(fd);

  // Taken once the recorder has stopped and the workers are joined, so the events and the figures
  // in threads describe the same finished run.
  std::vector<velk_event> events = recording.take();
  if (recording.dropped() != 0)
    printf("note: %llu events did not fit in the demo's record\n",
           (unsigned long long)recording.dropped());
  demo::Timeline tl = demo::analyze(events, threads);
  bool ok = report(tl, wall);

  if (!opts.turns.empty()) {
    if (write_turns(tl, opts.turns)) {
      printf("turns: %s\n", opts.turns.c_str());
    } else {
      fprintf(stderr, "velk-demo: cannot write %s: %s\n", opts.turns.c_str(), strerror(errno));
      ok = false;
    }
  }
  if (!opts.no_timeline) {
    const std::string &path = timeline_path;
    char subtitle[256];
    snprintf(subtitle, sizeof subtitle,
             "%d domain%s x (%d CPU-bound, %d blocking, %d yielding threads), %.1f s, seed %llu; "
             "one lane per thread, coloured while it holds its domain's master lock",
             opts.domains, opts.domains == 1 ? "" : "s", opts.cpu, opts.blocking, opts.yielders,
             opts.seconds, (unsigned long long)opts.seed);
    demo::Caption caption{"velk: who holds each domain's master lock", subtitle};
    if (demo::write_svg(tl, caption, path)) {
      printf("timeline: %s\n", path.c_str());
    } else {
      fprintf(stderr, "velk-demo: cannot write %s: %s\n", path.c_str(), strerror(errno));
      ok = false;
    }
    printf("trace events: %s, written by the threads library at the exit (open in "
           "https://ui.perfetto.dev or chrome://tracing)\n",
           trace_path.c_str());
  }
  return ok ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// The perturbed scheduler (testing build only): what each synchronisation point does while the
// schedule is on, and the observer that tests may set to watch the points go by.
//
// A point (velk_perturb, or perturb() inside the runtime) makes a seeded choice. The run has a
// seed; each epoch of it (velk_perturb_epoch) draws from the seed and the epoch's number alone
// a few "hot" points, most of them among the candidates its caller names. A hot point pauses at
// half of its passes, mostly for up to 100 microseconds and one time in five for up to a
// millisecond, or yields a few times: long enough for another thread to run through the window
// it holds open. Every other point yields at one pass in 64 and sleeps a few microseconds at one
// in 1024. The choices come from the passing thread's own generator, seeded from the run's seed
// and the thread's number (the order in which threads first pass a point, which the machine
// decides): a seed reproduces the hot points of every epoch, and the choices of each thread
// given the same order.
//
// Nothing here synchronises threads: no lock, no fence, no read-modify-write that orders
// anything. Shared state:
//   perturb_active, schedule_on, run_seed, current_epoch, hot[], observer, observer_data:
//     relaxed atomics written by the test that drives the schedule, read at every point (a
//     point may see a new observer with the old data for a moment, or an epoch's hot set half
//     made).
//   thread_count: relaxed fetch-and-add, once per thread, for its number.
//   traces[]: each thread's last points, written by the thread whose number maps to the slot
//     (two threads may share a slot once more than trace_slots have passed a point; the report
//     is a diagnosis, not a count), read by velk_perturb_report.
//   self: each thread's own generator and slot.
// No point runs in a signal handler. A forked child's thread goes on with its own state.
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

namespace velk_rt {

std::atomic<bool> perturb_active{false};

namespace {

std::atomic<bool> schedule_on{false};
std::atomic<uint64_t> run_seed{0};
std::atomic<uint64_t> current_epoch{0};
std::atomic<bool> hot[VELK_PP_COUNT];
std::atomic<velk_perturb_observer> observer{nullptr};
std::atomic<void *> observer_data{nullptr};
std::atomic<uint32_t> thread_count{0};

constexpr int trace_slots = 256;
constexpr int trace_depth = 12;

struct TraceSlot {
  std::atomic<int> tid{0};
  std::atomic<uint32_t> number{0};
  std::atomic<uint32_t> next{0};
  std::atomic<uint64_t> hits{0};
  std::atomic<uint16_t> last[trace_depth];
};
TraceSlot traces[trace_slots];

// Trivially constructed: reading it is a load through the thread pointer, with no guard.
struct ThreadState {
  TraceSlot *trace;
  uint32_t number;
  uint64_t rng;        // 0 until seeded
  uint64_t seeded_for; // the run seed it was seeded from
};
__thread ThreadState self VELK_TLS_MODEL;

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t next_random(ThreadState &t) {
  // xorshift64*: the state is never 0 once seeded.
  uint64_t x = t.rng;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  t.rng = x;
  return x * 0x2545f4914f6cdd1dULL;
}

void update_active() {
  perturb_active.store(schedule_on.load(std::memory_order_relaxed) ||
                           observer.load(std::memory_order_relaxed) != nullptr,
                       std::memory_order_relaxed);
}

void sleep_us(uint64_t us) {
  timespec t{0, static_cast<long>(us) * 1000L};
  nanosleep(&t, nullptr);
}

void note_pass(ThreadState &t, velk_perturb_point point) {
  if (t.trace == nullptr) {
    t.number = thread_count.fetch_add(1, std::memory_order_relaxed);
    t.trace = &traces[t.number % trace_slots];
    t.trace->tid.store(static_cast<int>(gettid()), std::memory_order_relaxed);
    t.trace->number.store(t.number, std::memory_order_relaxed);
  }
  uint32_t i = t.trace->next.load(std::memory_order_relaxed);
  t.trace->last[i % trace_depth].store(static_cast<uint16_t>(point), std::memory_order_relaxed);
  t.trace->next.store(i + 1, std::memory_order_relaxed);
  t.trace->hits.store(t.trace->hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void choose(ThreadState &t, velk_perturb_point point) {
  uint64_t seed = run_seed.load(std::memory_order_relaxed);
  if (t.rng == 0 || t.seeded_for != seed) {
    t.rng = splitmix(seed ^ splitmix(t.number + 1)) | 1;
    t.seeded_for = seed;
  }
  uint64_t r = next_random(t);
  if (hot[point].load(std::memory_order_relaxed)) {
    if ((r & 1) == 0)
      return;
    switch ((r >> 1) % 8) {
    case 0:
    case 1: {
      int yields = 1 + static_cast<int>((r >> 4) % 8);
      for (int i = 0; i < yields; ++i)
        sched_yield();
      break;
    }
    case 2:
      sleep_us(1 + (r >> 8) % 1000);
      break;
    default:
      sleep_us(1 + (r >> 8) % 100);
      break;
    }
    return;
  }
  if ((r & 63) == 0)
    sched_yield();
  else if ((r & 1023) == 1)
    sleep_us(1 + (r >> 10) % 20);
}

// Writes the whole of `text` to `fd`, as far as the system takes it.
void put(int fd, const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n <= 0)
      return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

bool thread_runs(int tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d", tid);
  struct stat st;
  return stat(path, &st) == 0;
}

} // namespace

void perturb_slow(velk_perturb_point point, uintnat arg) {
  if (velk_perturb_observer obs = observer.load(std::memory_order_relaxed))
    obs(point, arg, observer_data.load(std::memory_order_relaxed));
  ThreadState &t = self;
  note_pass(t, point);
  if (schedule_on.load(std::memory_order_relaxed))
    choose(t, point);
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

void velk_perturb(enum velk_perturb_point point, uintnat arg) {
  perturb(point, arg);
}

const char *velk_perturb_point_name(enum velk_perturb_point point) {
  static const char *const names[VELK_PP_COUNT] = {
#define VELK_PERTURB_NAME(name, text) text,
      VELK_PERTURB_POINTS(VELK_PERTURB_NAME)
#undef VELK_PERTURB_NAME
  };
  if (point < 0 || point >= VELK_PP_COUNT)
    return "?";
  return names[point];
}

void velk_perturb_start(uint64_t seed) {
  run_seed.store(seed, std::memory_order_relaxed);
  current_epoch.store(0, std::memory_order_relaxed);
  for (std::atomic<bool> &h : hot)
    h.store(false, std::memory_order_relaxed);
  schedule_on.store(true, std::memory_order_relaxed);
  update_active();
}

void velk_perturb_stop(void) {
  schedule_on.store(false, std::memory_order_relaxed);
  update_active();
}

void velk_perturb_epoch(uint64_t epoch, const enum velk_perturb_point *candidates, size_t n) {
  current_epoch.store(epoch, std::memory_order_relaxed);
  for (std::atomic<bool> &h : hot)
    h.store(false, std::memory_order_relaxed);
  uint64_t r = splitmix(run_seed.load(std::memory_order_relaxed) ^ splitmix(epoch + 1));
  int count = 1 + static_cast<int>(r % 3);
  for (int i = 0; i < count; ++i) {
    r = splitmix(r);
    size_t point = n > 0 && (r & 3) != 0 ? static_cast<size_t>(candidates[(r >> 2) % n])
                                         : static_cast<size_t>((r >> 2) % VELK_PP_COUNT);
    hot[point].store(true, std::memory_order_relaxed);
  }
}

size_t velk_perturb_hot_points(enum velk_perturb_point *out, size_t max) {
  size_t n = 0;
  for (int p = 0; p < VELK_PP_COUNT && n < max; ++p)
    if (hot[p].load(std::memory_order_relaxed))
      out[n++] = static_cast<velk_perturb_point>(p);
  return n;
}

void velk_perturb_set_observer(velk_perturb_observer fn, void *data) {
  observer_data.store(data, std::memory_order_relaxed);
  observer.store(fn, std::memory_order_relaxed);
  update_active();
}

void velk_perturb_report(int fd) {
  char line[512];
  snprintf(line, sizeof line, "velk_perturb: schedule %s, seed %llu, epoch %llu, hot points:",
           schedule_on.load(std::memory_order_relaxed) ? "on" : "off",
           static_cast<unsigned long long>(run_seed.load(std::memory_order_relaxed)),
           static_cast<unsigned long long>(current_epoch.load(std::memory_order_relaxed)));
  put(fd, line);
  for (int p = 0; p < VELK_PP_COUNT; ++p)
    if (hot[p].load(std::memory_order_relaxed)) {
      snprintf(line, sizeof line, " [%s]",
               velk_perturb_point_name(static_cast<velk_perturb_point>(p)));
      put(fd, line);
    }
  put(fd, "\n");
  int ended = 0;
  for (TraceSlot &slot : traces) {
    int tid = slot.tid.load(std::memory_order_relaxed);
    uint64_t hits = slot.hits.load(std::memory_order_relaxed);
    if (tid == 0 || hits == 0)
      continue;
    if (!thread_runs(tid)) {
      ++ended;
      continue;
    }
    char comm[32] = "?";
    snprintf(line, sizeof line, "/proc/self/task/%d/comm", tid);
    if (FILE *f = fopen(line, "r")) {
      if (fgets(comm, sizeof comm, f) != nullptr)
        comm[strcspn(comm, "\n")] = 0;
      fclose(f);
    }
    snprintf(line, sizeof line,
             "velk_perturb: thread %d (%s, number %u), %llu points, last first:", tid, comm,
             slot.number.load(std::memory_order_relaxed), static_cast<unsigned long long>(hits));
    put(fd, line);
    uint32_t next = slot.next.load(std::memory_order_relaxed);
    for (int k = 1; k <= trace_depth && static_cast<uint64_t>(k) <= hits; ++k) {
      uint16_t p = slot.last[(next - static_cast<uint32_t>(k)) % trace_depth].load(
          std::memory_order_relaxed);
      snprintf(line, sizeof line, "%s %s", k == 1 ? "" : " <-",
               velk_perturb_point_name(static_cast<velk_perturb_point>(p)));
      put(fd, line);
    }
    put(fd, "\n");
  }
  snprintf(line, sizeof line, "velk_perturb: %d more threads passed points and have ended\n",
           ended);
  put(fd, line);
}

} // extern "C"

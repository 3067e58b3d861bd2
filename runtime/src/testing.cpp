// SPDX-License-Identifier: MIT
// Test support: the recorder of boundary calls, fault injection and the live counters.
//
// Each recording site costs one relaxed load of recorder_on while the recorder is off, and each
// fault point one relaxed load of faults_armed while nothing is armed. The runtime's own uses of
// the recorded operations go through internal functions that record nothing, so a recording
// shows the calls that a threads library (or a test) made.
//
//   events, listener: recorder_mutex; recorder_cv is broadcast after each event.
//   recorder_on: written under recorder_mutex, read anywhere (relaxed: an event racing with a
//     start or stop may or may not be kept, and is checked again under the lock).
//   faults: faults_mutex; faults_armed is true while some point has failures left.
#include <time.h>

#include <vector>

#include "internal.h"

namespace velk_rt {

std::atomic<bool> recorder_on{false};
std::atomic<bool> faults_armed{false};
LiveCounter live_stat_blocks{0};
LiveCounter live_stacks{0};
LiveCounter live_signal_stacks{0};
LiveCounter live_memprof_threads{0};
LiveCounter live_signal_stack_slots{0};
Mutex recorder_mutex;
CondVar recorder_cv;
Mutex faults_mutex;

namespace {

// Never destroyed: threads may still record while the process exits.
std::vector<velk_event> &events = *new std::vector<velk_event>();
void (*listener)(const velk_event *, void *) = nullptr;
void *listener_data = nullptr;

std::atomic<int> next_thread_number{0};
thread_local int thread_number = -1;

struct FaultPoint {
  unsigned skip;
  unsigned remaining;
  unsigned hits;
};
FaultPoint faults[VELK_FAULT_POINT_COUNT];

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int this_thread_number() {
  if (thread_number < 0)
    thread_number = next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return thread_number;
}

void update_armed() {
  bool any = false;
  for (const FaultPoint &f : faults)
    any = any || f.remaining > 0;
  faults_armed.store(any, std::memory_order_relaxed);
}

} // namespace

void record_slow(velk_event_kind kind, uintnat arg) {
  velk_event ev{};
  ev.kind = kind;
  ev.thread = this_thread_number();
  ev.domain = velk_state != nullptr ? velk_state->id : -1;
  ev.arg = arg;
  ev.time_ns = now_ns();
  Guard g(recorder_mutex);
  if (!recorder_on.load(std::memory_order_relaxed))
    return;
  events.push_back(ev);
  if (listener != nullptr)
    listener(&ev, listener_data);
  recorder_cv.broadcast();
}

bool fault_slow(velk_fault_point point) {
  Guard g(faults_mutex);
  FaultPoint &f = faults[point];
  if (f.remaining == 0)
    return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  --f.remaining;
  ++f.hits;
  update_armed();
  return true;
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

void velk_recorder_start(void) {
  Guard g(recorder_mutex);
  events.clear();
  recorder_on.store(true, std::memory_order_relaxed);
}

void velk_recorder_stop(void) {
  Guard g(recorder_mutex);
  recorder_on.store(false, std::memory_order_relaxed);
  recorder_cv.broadcast();
}

size_t velk_recorder_events(size_t from, struct velk_event *out, size_t max) {
  Guard g(recorder_mutex);
  size_t n = 0;
  for (size_t i = from; i < events.size() && n < max; ++i)
    out[n++] = events[i];
  return n;
}

size_t velk_recorder_count(void) {
  Guard g(recorder_mutex);
  return events.size();
}

size_t velk_recorder_wait_for(size_t from, enum velk_event_kind kind, int thread, int timeout_ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  Guard g(recorder_mutex);
  size_t i = from;
  for (;;) {
    for (; i < events.size(); ++i)
      if (events[i].kind == kind && (thread < 0 || events[i].thread == thread))
        return i;
    if (!recorder_cv.wait_until(recorder_mutex, deadline)) {
      for (; i < events.size(); ++i)
        if (events[i].kind == kind && (thread < 0 || events[i].thread == thread))
          return i;
      return static_cast<size_t>(-1);
    }
  }
}

int velk_recorder_thread_number(void) {
  return this_thread_number();
}

void velk_record_user_event(uintnat arg) {
  record(VELK_EV_USER, arg);
}

const char *velk_event_kind_name(enum velk_event_kind kind) {
  static const char *const names[VELK_EV_KIND_COUNT] = {
      "acquire_domain_lock",
      "release_domain_lock",
      "reset_domain_lock",
      "bt_is_in_blocking_section",
      "bt_enter_velk",
      "bt_exit_velk",
      "bt_is_self",
      "init_domain_self",
      "interrupt_self",
      "external_interrupt_hook",
      "enter_blocking_section",
      "leave_blocking_section",
      "memprof_enter_thread",
      "modify_generational_global_root",
      "do_local_roots",
      "check_pending_signals",
      "set_action_pending",
      "process_pending_actions",
      "init_signal_stack",
      "free_signal_stack",
      "gc_start",
      "gc_end",
      "scan_roots_hook",
      "user",
  };
  if (kind < 0 || kind >= VELK_EV_KIND_COUNT)
    return "?";
  return names[kind];
}

void velk_recorder_set_listener(void (*fn)(const struct velk_event *ev, void *data), void *data) {
  Guard g(recorder_mutex);
  listener = fn;
  listener_data = data;
}

void velk_fault_arm(enum velk_fault_point point, unsigned skip, unsigned count) {
  if (point < 0 || point >= VELK_FAULT_POINT_COUNT)
    return;
  Guard g(faults_mutex);
  faults[point].skip = skip;
  faults[point].remaining = count;
  update_armed();
}

void velk_fault_disarm_all(void) {
  Guard g(faults_mutex);
  for (FaultPoint &f : faults) {
    f.skip = 0;
    f.remaining = 0;
  }
  update_armed();
}

unsigned velk_fault_hits(enum velk_fault_point point) {
  if (point < 0 || point >= VELK_FAULT_POINT_COUNT)
    return 0;
  Guard g(faults_mutex);
  return faults[point].hits;
}

void velk_live_counts(struct velk_live_counts *out) {
  out->stat_blocks = live_stat_blocks.load(std::memory_order_relaxed);
  out->stacks = live_stacks.load(std::memory_order_relaxed);
  out->signal_stacks = live_signal_stacks.load(std::memory_order_relaxed);
  out->memprof_threads = live_memprof_threads.load(std::memory_order_relaxed);
  out->signal_stack_slots = live_signal_stack_slots.load(std::memory_order_relaxed);
}

static_assert(VELK_DOMAIN_OUTSIDE == DW_OUTSIDE && VELK_DOMAIN_SLEEPER == DW_SLEEPER &&
                  VELK_DOMAIN_INTERRUPT == DW_INTERRUPT && VELK_DOMAIN_ACTION == DW_ACTION,
              "the flags of <velk/testing.h> are the domain word's");

uintnat velk_domain_flags(int id) {
  if (id < 0 || static_cast<uintnat>(id) >= max_domains())
    return 0;
  return internal_of(domain_state(id))->word.load(std::memory_order_relaxed) & DW_FLAGS;
}

int velk_domain_lock_held_by_self_in(int id) {
  if (id < 0 || static_cast<uintnat>(id) >= max_domains())
    return 0;
  return domain_lock_held_by_self(internal_of(domain_state(id))) ? 1 : 0;
}

} // extern "C"

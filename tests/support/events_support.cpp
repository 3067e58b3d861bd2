// SPDX-License-Identifier: MIT
// The event log of the tests, and the checks of a thread's life and of a domain's turns.
#include "events_support.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <new>

#include <gtest/gtest.h>
#include <velk/runtime.h>
#include <velk/testing.h>

#include "lifecycle2_support.hpp"

namespace velk::test {

namespace {
// A missing name is recorded as a non-fatal failure and null is returned, so the caller's table is
// still built, with a null entry in that place.
void *library_symbol(const char *name) {
  void *p = velk_find_library_symbol(name);
  if (p == nullptr)
    ADD_FAILURE() << "the loaded threads library has no " << name;
  return p;
}
} // namespace

// The table is filled on the first call and kept for the rest of the process, so that call must
// come after the library is loaded. The initializers are positional and must follow the field
// order of Observers.
const Observers &observers() {
  static const Observers found = {
      reinterpret_cast<velk_events_subscribe_fn *>(library_symbol("velk_events_subscribe")),
      reinterpret_cast<velk_events_unsubscribe_fn *>(library_symbol("velk_events_unsubscribe")),
      reinterpret_cast<velk_thread_event_name_fn *>(library_symbol("velk_thread_event_name")),
      reinterpret_cast<velk_thread_event_cause_name_fn *>(
          library_symbol("velk_thread_event_cause_name")),
      reinterpret_cast<velk_lock_stats_enable_fn *>(library_symbol("velk_lock_stats_enable")),
      reinterpret_cast<velk_lock_stats_enabled_fn *>(library_symbol("velk_lock_stats_enabled")),
      reinterpret_cast<velk_lock_stats_domain_fn *>(library_symbol("velk_lock_stats_domain")),
      reinterpret_cast<velk_lock_stats_thread_fn *>(library_symbol("velk_lock_stats_thread"))};
  return found;
}

namespace {
// The log subscribed now, whose lock a forked child makes anew: a thread of the parent (the
// tick thread, say) may have held it at the fork, and the child's first event comes inside
// velk_fork itself.
std::atomic<EventLog *> live_log{nullptr};
} // namespace

// Builds the mutex and condition variable in place without destroying the old ones, since the
// thread that held them does not exist in the child. The events in seen_ stay, so the child's log
// starts with the parent's.
void EventLog::after_fork_in_child() {
  if (EventLog *log = live_log.load()) {
    new (&log->mutex_) std::mutex;
    new (&log->cv_) std::condition_variable;
  }
}

EventLog::EventLog() {
  // A fork handler cannot be removed, so the static registers it once per process, and the handler
  // finds the current log through live_log.
  static bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  EXPECT_TRUE(registered);
  // Set before subscribing, so that a fork during the first events already finds this log. There
  // is one pointer, hence one log at a time.
  live_log = this;
  int rc = observers().subscribe(callback, VELK_EVENTS_ALL, this, &id_);
  EXPECT_EQ(rc, 0) << "velk_events_subscribe";
}

EventLog::~EventLog() {
  // Unsubscribing comes first, so live_log still names the log for as long as it is subscribed.
  EXPECT_EQ(observers().unsubscribe(id_), 0) << "velk_events_unsubscribe";
  live_log = nullptr;
}

// A callback may take a lock of its own and ask the kernel who it is; velk_domain_lock_held_by_self
// reads the runtime's lock word and nothing managed.
void EventLog::callback(const velk_thread_event *ev, void *data) {
  auto log = static_cast<EventLog *>(data);
  // The event is copied, and the thread id and lock state are sampled, before waiting for the
  // log's mutex. `mark` keeps its default of -1, which tells an event from a mark.
  Seen s{*ev, current_tid(), velk_domain_lock_held_by_self() != 0};
  std::lock_guard<std::mutex> lock(log->mutex_);
  log->seen_.push_back(s);
  log->cv_.notify_all();
}

void EventLog::mark(long tag) {
  // The zeroed event has thread id 0, so searches must test `mark` first or a mark could pass for
  // an event of thread 0. For the same reason `tag` must not be negative.
  Seen s{};
  s.mark = tag;
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.push_back(s);
  cv_.notify_all();
}

std::vector<Seen> EventLog::all() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

std::vector<Seen> EventLog::of(int64_t id) {
  std::vector<Seen> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Seen &s : seen_)
    if (s.mark < 0 && s.ev.thread_id == id)
      out.push_back(s);
  return out;
}

bool EventLog::wait_for(const std::function<bool(const std::vector<Seen> &)> &done,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with mutex_ held, so it must read only the vector it is given: calling all(), of()
  // or mark() on this log from it would deadlock. It is tested before the first wait, so events
  // already logged count.
  return cv_.wait_for(lock, timeout, [&] { return done(seen_); });
}

bool EventLog::wait_for_exit(int64_t id, std::chrono::milliseconds timeout) {
  return wait_for(
      [id](const std::vector<Seen> &log) {
        return find_event(log, id, VELK_THREAD_EXITED) < log.size();
      },
      timeout);
}

std::string life_text(const std::vector<Seen> &life) {
  std::string text;
  for (const Seen &s : life) {
    if (!text.empty())
      text += ' ';
    text += observers().event_name(s.ev.kind);
    if (s.ev.cause != VELK_CAUSE_NONE)
      text += std::string(":") + observers().cause_name(s.ev.cause);
  }
  return text;
}

std::string life_faults(const std::vector<Seen> &life, size_t held_at_start, size_t held_at_end) {
  if (life.empty())
    return "no events";
  const pid_t os = life.front().ev.os_thread_id;
  for (size_t i = 0; i < life.size(); ++i) {
    const Seen &s = life[i];
    std::string where = "event " + std::to_string(i) + " (" + observers().event_name(s.ev.kind) +
                        ") of " + life_text(life) + ": ";
    if (s.ev.os_thread_id != os)
      return where + "another OS thread id";
    if (s.ran_on != os)
      return where + "its callback ran on OS thread " + std::to_string(s.ran_on) + ", not " +
             std::to_string(os);
    // With 5 events and both counts 1, events 0 and 4 (4 + 1 >= 5) must hold the lock, and events
    // 1 to 3 only if they are RESUMED.
    bool held =
        s.ev.kind == VELK_THREAD_RESUMED || i < held_at_start || i + held_at_end >= life.size();
    if (s.held != held)
      return where + (s.held ? "delivered holding the lock" : "delivered without the lock");
  }
  return "";
}

namespace {
// "0:resumed@12 0:suspended:blocking section@40 ...": thread, event, time.
std::string turns_text(const std::vector<Seen> &turns) {
  std::string text;
  for (const Seen &s : turns)
    text += (text.empty() ? "" : " ") + std::to_string(s.ev.thread_id) + ":" + life_text({s}) +
            "@" + std::to_string(s.ev.time_ns);
  return text;
}
} // namespace

std::string turns_faults(const std::vector<Seen> &log, int domain) {
  std::vector<Seen> turns;
  for (const Seen &s : log)
    if (s.mark < 0 && s.ev.domain_id == domain &&
        (s.ev.kind == VELK_THREAD_RESUMED || s.ev.kind == VELK_THREAD_SUSPENDED))
      turns.push_back(s);
  // Log order is the order in which callbacks got the mutex, and a SUSPENDED delivered without the
  // domain's lock may be appended after the next thread's RESUMED. Sorting by time restores the
  // turns; equal times keep their log order.
  std::stable_sort(turns.begin(), turns.end(),
                   [](const Seen &a, const Seen &b) { return a.ev.time_ns < b.ev.time_ns; });
  // -1 means that no thread holds the lock, so a SUSPENDED with no RESUMED before it is reported.
  // A last RESUMED without its SUSPENDED is accepted.
  int64_t holder = -1;
  uint64_t since = 0;
  for (const Seen &s : turns) {
    if (s.ev.kind == VELK_THREAD_RESUMED) {
      if (holder >= 0)
        return "thread " + std::to_string(s.ev.thread_id) + " resumed at " +
               std::to_string(s.ev.time_ns) + " while thread " + std::to_string(holder) +
               " held domain " + std::to_string(domain) + "'s lock since " + std::to_string(since) +
               ": " + turns_text(turns);
      holder = s.ev.thread_id;
      since = s.ev.time_ns;
    } else {
      if (holder != s.ev.thread_id)
        return "thread " + std::to_string(s.ev.thread_id) + " suspended without holding domain " +
               std::to_string(domain) + "'s lock";
      holder = -1;
    }
  }
  return "";
}

// A caller can pass the index found plus one as `from` to get the next match. As NONE matches any
// cause, it cannot select only events without one.
size_t find_event(const std::vector<Seen> &log, int64_t id, velk_thread_event_kind kind,
                  velk_event_cause cause, size_t from) {
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].mark < 0 && log[i].ev.thread_id == id && log[i].ev.kind == kind &&
        (cause == VELK_CAUSE_NONE || log[i].ev.cause == cause))
      return i;
  return log.size();
}

} // namespace velk::test

// SPDX-License-Identifier: MIT
// Helpers for the tests of the thread events and the lock statistics: a log of every event
// delivered while it is subscribed, with the OS thread that ran each callback and whether that
// thread held its domain's lock, and the checks that read a thread's life out of it.
#ifndef VELK_TEST_EVENTS_SUPPORT_HPP
#define VELK_TEST_EVENTS_SUPPORT_HPP

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <velk/events.h>
#include <velk/lockstats.h>

namespace velk::test {

// The observers' interface of the loaded library (velk_find_library_symbol).
struct Observers {
  velk_events_subscribe_fn *subscribe;
  velk_events_unsubscribe_fn *unsubscribe;
  velk_thread_event_name_fn *event_name;
  velk_thread_event_cause_name_fn *cause_name;
  velk_lock_stats_enable_fn *stats_enable;
  velk_lock_stats_enabled_fn *stats_enabled;
  velk_lock_stats_domain_fn *stats_domain;
  velk_lock_stats_thread_fn *stats_thread;
};
// Found once the library is loaded (load_library); a missing name fails the test.
const Observers &observers();

// One delivered event, or one mark of the test's own (`mark` >= 0, `ev` unused), in the order
// the callbacks appended them.
struct Seen {
  velk_thread_event ev;
  pid_t ran_on; // the OS thread that ran the callback
  bool held;    // whether it held its domain's lock then
  long mark = -1;
};

// Subscribed to every event from construction to destruction.
class EventLog {
public:
  EventLog();
  ~EventLog();
  EventLog(const EventLog &) = delete;
  EventLog &operator=(const EventLog &) = delete;
  // Appends a mark: where the test was, among the events.
  void mark(long tag);
  std::vector<Seen> all();
  // The events of the library thread `id` (marks left out).
  std::vector<Seen> of(int64_t id);
  // Waits until `done` holds for the log; false after `timeout`. Callable from any thread that
  // does not hold a domain (the callbacks append under the log's mutex).
  bool wait_for(const std::function<bool(const std::vector<Seen> &)> &done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for thread `id`'s EXITED.
  bool wait_for_exit(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  uint64_t id() const { return id_; }

private:
  static void callback(const velk_thread_event *ev, void *data);
  static void after_fork_in_child();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  uint64_t id_ = 0;
};

// "started:created ready resumed suspended:blocking section ... exited:created": a thread's
// events by name, each with its cause where it has one.
std::string life_text(const std::vector<Seen> &life);
// What is wrong with a thread's events, or "": every one of them is about the same OS thread
// and ran on it, and only RESUMED held the lock, but where `held_at_start` / `held_at_end`
// events (a domain's start, a registration / a domain's stop) hold it too.
std::string life_faults(const std::vector<Seen> &life, size_t held_at_start = 0,
                        size_t held_at_end = 0);
// What is wrong with the turns of domain `domain` in `log`, or "": RESUMED and SUSPENDED
// alternate by the times of the events, each SUSPENDED by the thread of the RESUMED before it.
std::string turns_faults(const std::vector<Seen> &log, int domain);
// The index in `log` of the first event of `kind` (and `cause`, unless NONE is given for any)
// of thread `id` at or after `from`; log.size() when there is none.
size_t find_event(const std::vector<Seen> &log, int64_t id, velk_thread_event_kind kind,
                  velk_event_cause cause = VELK_CAUSE_NONE, size_t from = 0);

} // namespace velk::test

#endif

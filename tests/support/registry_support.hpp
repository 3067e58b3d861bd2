// SPDX-License-Identifier: MIT
// Helpers of the registry, master-lock, state-switching and root-scanning tests: OS threads
// bound to a domain, readable views of the recorder's domain-lock calls, and a count of the
// mutex destructions made by the calling thread.
#ifndef VELK_TEST_REGISTRY_SUPPORT_HPP
#define VELK_TEST_REGISTRY_SUPPORT_HPP

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <velk/testing.h>

namespace velk::test {

// An OS thread that binds itself to domain `domain` (velk_init_domain_self) and runs `body`;
// joined by the destructor. number() is its recorder number, valid once it has started.
class BoundThread {
public:
  BoundThread(int domain, std::function<void()> body);
  ~BoundThread();
  BoundThread(const BoundThread &) = delete;
  BoundThread &operator=(const BoundThread &) = delete;
  void join();
  int number() const;

private:
  std::atomic<int> number_{-1}; // before thread_: the thread writes it at once
  std::thread thread_;
};

// Everything recorded since velk_recorder_start, in order.
std::vector<velk_event> recorded_events();

// The domain-lock and backup-thread calls of recorder thread `thread`, one word each:
// "acquire", "release", "in_bs?0" / "in_bs?1" (the answer of velk_bt_is_in_blocking_section),
// "bt_enter", "bt_exit"; separated by spaces.
std::string lock_calls(const std::vector<velk_event> &events, int thread);

// Number of events of `thread` (-1: any) of `kind` (any kind: VELK_EV_KIND_COUNT).
size_t count_events(const std::vector<velk_event> &events, int thread, velk_event_kind kind);

// pthread_mutex_destroy calls made by the calling thread so far, and the last one's argument.
// (The test executables interpose pthread_mutex_destroy to count them, then forward it.)
unsigned mutex_destroys_by_this_thread();
void *last_mutex_destroyed_by_this_thread();

// The seven hooks of the runtime that the threads library installs, as they stand now.
struct Hooks {
  scan_roots_hook scan;
  void (*enter)();
  void (*leave)();
  void (*interrupt)();
  void (*domain_init)();
  void (*domain_stop)();
  void (*atfork)();
  bool operator==(const Hooks &) const = default;

  static Hooks now() {
    return {velk_scan_roots_hook.load(),
            velk_enter_blocking_section_hook,
            velk_leave_blocking_section_hook,
            velk_domain_external_interrupt_hook,
            velk_domain_initialize_hook,
            velk_domain_stop_hook,
            velk_atfork_hook};
  }
};

} // namespace velk::test

#endif

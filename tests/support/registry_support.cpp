// SPDX-License-Identifier: MIT
#include "registry_support.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace velk::test {

// Runs a test body on an OS thread bound to a domain, turns the recorder's events into text or
// counts, and counts mutex destructions per thread. A BoundThread publishes its recorder number,
// binds itself, then runs the body. recorded_events() takes a snapshot that lock_calls() and
// count_events() filter by thread. The pthread_mutex_destroy defined here notes the call in
// thread-local words before forwarding it, so the two accessors report the calling thread's own
// calls.
BoundThread::BoundThread(int domain, std::function<void()> body)
    : thread_([this, domain, body = std::move(body)] {
        number_.store(velk_recorder_thread_number(), std::memory_order_release);
        velk_init_domain_self(domain);
        body();
      }) {}

BoundThread::~BoundThread() {
  join();
}

void BoundThread::join() {
  // Lets a test join early: the destructor's later call then finds nothing to join.
  if (thread_.joinable())
    thread_.join();
}

int BoundThread::number() const {
  return number_.load(std::memory_order_acquire);
}

std::vector<velk_event> recorded_events() {
  // The 64 spare slots leave room for events that other threads record between the count and the
  // copy; resize() then trims the unused ones.
  std::vector<velk_event> events(velk_recorder_count() + 64);
  events.resize(velk_recorder_events(0, events.data(), events.size()));
  return events;
}

std::string lock_calls(const std::vector<velk_event> &events, int thread) {
  std::string out;
  for (const velk_event &ev : events) {
    if (ev.thread != thread)
      continue;
    const char *word = nullptr;
    switch (ev.kind) {
    case VELK_EV_ACQUIRE_DOMAIN_LOCK:
      word = "acquire";
      break;
    case VELK_EV_RELEASE_DOMAIN_LOCK:
      word = "release";
      break;
    case VELK_EV_BT_IS_IN_BLOCKING_SECTION:
      word = ev.arg != 0 ? "in_bs?1" : "in_bs?0";
      break;
    case VELK_EV_BT_ENTER_VELK:
      word = "bt_enter";
      break;
    case VELK_EV_BT_EXIT_VELK:
      word = "bt_exit";
      break;
    default:
      break;
    }
    if (word == nullptr)
      continue;
    // A space goes only between words: acquire, a query answered 0, then release give "acquire
    // in_bs?0 release".
    if (!out.empty())
      out += ' ';
    out += word;
  }
  return out;
}

size_t count_events(const std::vector<velk_event> &events, int thread, velk_event_kind kind) {
  size_t n = 0;
  for (const velk_event &ev : events)
    if ((thread < 0 || ev.thread == thread) && (kind == VELK_EV_KIND_COUNT || ev.kind == kind))
      ++n;
  return n;
}

namespace {
// Plain thread-local words of the executable: no allocation, usable from any thread at any time.
thread_local unsigned destroys = 0;
thread_local void *last_destroyed = nullptr;
} // namespace

unsigned mutex_destroys_by_this_thread() {
  return destroys;
}
void *last_mutex_destroyed_by_this_thread() {
  return last_destroyed;
}

} // namespace velk::test

// Not instrumented by ThreadSanitizer, and without a guarded static: the sanitizer's own start-up
// may destroy mutexes before it is ready to track anything.
extern "C" __attribute__((no_sanitize("thread"))) int
pthread_mutex_destroy(pthread_mutex_t *mutex) {
  using destroy_fn = int (*)(pthread_mutex_t *);
  static std::atomic<destroy_fn> real{nullptr};
  destroy_fn f = real.load(std::memory_order_relaxed);
  // Threads that get here together may each do the lookup; they store the same pointer, so relaxed
  // order is enough.
  if (f == nullptr) {
    f = reinterpret_cast<destroy_fn>(dlsym(RTLD_NEXT, "pthread_mutex_destroy"));
    real.store(f, std::memory_order_relaxed);
  }
  ++velk::test::destroys;
  velk::test::last_destroyed = mutex;
  return f(mutex);
}

// SPDX-License-Identifier: MIT
#include "velk_test.hpp"

#include <sched.h>
#include <stdlib.h>

#include <velk/setting.hpp>

namespace velk::test {
namespace {
// Holds the table of library entry points that tests reach through lib(), filled either from the
// loaded library or by use_library(). Also starts the runtime once per process, offers waits with
// a timeout for tests that coordinate threads, and turns exceptions into text. Event and Counter
// change their state under a mutex and wake every waiter; their blocking variants do the same wait
// inside a blocking section.
Library the_library;
bool runtime_started = false;
} // namespace

bool collector_stress_mode() {
  uintnat period = 0;
  return velk::setting::parse(getenv("VELK_GC_STRESS"), 0, uintnat(1) << 40, &period) &&
         period != 0;
}

void start_runtime(const velk_runtime_config *config) {
  // Only the first call has an effect; the config of a later one is ignored.
  if (!runtime_started) {
    velk_runtime_init(config);
    runtime_started = true;
  }
}

const Library &load_library() {
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  auto sym = [](const char *name) {
    // A missing symbol is reported without stopping, so one run names all that are absent; their
    // entries stay null.
    void *p = velk_find_library_symbol(name);
    if (p == nullptr)
      ADD_FAILURE() << "the threads library has no " << name;
    return p;
  };
  Library l;
  l.initialize = reinterpret_cast<velk_primitive>(sym("velk_thread_initialize"));
  l.self = reinterpret_cast<velk_primitive>(sym("velk_thread_self"));
  l.id = reinterpret_cast<velk_primitive>(sym("velk_thread_id"));
  l.thread_new = reinterpret_cast<velk_primitive>(sym("velk_thread_new"));
  l.join = reinterpret_cast<velk_primitive>(sym("velk_thread_join"));
  l.yield = reinterpret_cast<velk_primitive>(sym("velk_thread_yield"));
  l.cleanup = reinterpret_cast<velk_primitive>(sym("velk_thread_cleanup"));
  l.uncaught_exception = reinterpret_cast<velk_primitive>(sym("velk_thread_uncaught_exception"));
  l.set_current_thread_name = reinterpret_cast<velk_primitive>(sym("velk_set_current_thread_name"));
  l.c_register = reinterpret_cast<int (*)()>(sym("velk_c_thread_register"));
  l.c_unregister = reinterpret_cast<int (*)()>(sym("velk_c_thread_unregister"));
  l.interrupt_hook = reinterpret_cast<void (*)()>(sym("velk_thread_interrupt_hook"));
  l.key = static_cast<pthread_key_t *>(sym("velk_thread_key"));
  the_library = l;
  return the_library;
}

void use_library(const Library &l) {
  the_library = l;
}
const Library &lib() {
  return the_library;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before the clock is read, so a condition that already holds succeeds
  // even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    sched_yield();
  }
  return true;
}

void Event::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

bool Event::is_set() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate handles spurious wakeups and a set() that came before the wait.
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

bool Event::wait_blocking(std::chrono::milliseconds timeout) {
  // wait() gives up mutex_ before the section ends, so the thread does not hold it while leaving
  // the section.
  Blocking section;
  return wait(timeout);
}

void Counter::add(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  n_ += n;
  // Waiters may want different totals: when n_ reaches 2, one waiting for 2 goes on and one
  // waiting for 3 sleeps again.
  cv_.notify_all();
}

int Counter::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  return n_;
}

bool Counter::wait_for_at_least(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
}

bool Counter::wait_blocking_for_at_least(int n, std::chrono::milliseconds timeout) {
  Blocking section;
  return wait_for_at_least(n, timeout);
}

std::string exception_result_text(value result) {
  // An empty text therefore means that nothing was raised.
  if (!Is_exception_result(result))
    return "";
  return exception_text(Extract_exception(result));
}

std::string raised_text(const std::function<void()> &f) {
  // Capturing f by reference is enough because the closure is called before this function returns.
  value clos = closure([&f](value) {
    f();
    return Val_unit;
  });
  return exception_result_text(velk_callback_exn(clos, Val_unit));
}

} // namespace velk::test

// SPDX-License-Identifier: MIT
// Shared test support: starting the runtime, reaching the threads library, and synchronising
// threads without sleeps (one-shot events, waits on observable conditions with a deadline).
#ifndef VELK_TEST_VELK_TEST_HPP
#define VELK_TEST_VELK_TEST_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/testing.h>

#include "posix_faults.hpp"

namespace velk::test {

// The threads library's entry points, found by name in the loaded library, or given directly
// by tests linked with the library's objects.
struct Library {
  velk_primitive initialize = nullptr;
  velk_primitive self = nullptr;
  velk_primitive id = nullptr;
  velk_primitive thread_new = nullptr;
  velk_primitive join = nullptr;
  velk_primitive yield = nullptr;
  velk_primitive cleanup = nullptr;
  velk_primitive uncaught_exception = nullptr;
  velk_primitive set_current_thread_name = nullptr;
  int (*c_register)() = nullptr;
  int (*c_unregister)() = nullptr;
  void (*interrupt_hook)() = nullptr;
  pthread_key_t *key = nullptr;
};

// Loads the built threads library into the runtime (dlopen) and finds its entry points.
const Library &load_library();
// Uses `lib` instead (tests linked with the library's objects).
void use_library(const Library &lib);
const Library &lib();

// Starts the runtime in this process (once); the calling thread becomes domain 0.
void start_runtime(const velk_runtime_config *config = nullptr);

// Waits, spinning with sched_yield, until `pred` holds; false after `timeout`.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A one-shot event for tests. wait() is for threads outside managed code; a thread that holds
// a domain must use wait_blocking(), which waits inside a blocking section.
class Event {
public:
  void set();
  bool is_set();
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_blocking(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A counter that threads add to and tests wait on.
class Counter {
public:
  void add(int n = 1);
  int get();
  bool wait_for_at_least(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_blocking_for_at_least(int n,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The runtime started; no threads library.
class RuntimeTest : public ::testing::Test {
protected:
  void SetUp() override { start_runtime(); }
};

// The runtime started with the threads library loaded by dlopen and initialized.
class ThreadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    start_runtime();
    load_library();
    lib().initialize(Val_unit);
  }
};

// True when the process runs under the collector stress mode (VELK_GC_STRESS set to a period):
// a test whose work is quadratic in it does less.
bool collector_stress_mode();

// Thread id of a descriptor.
inline intnat thread_id_of(value descr) {
  return Long_val(Field(descr, 0));
}

// Text of an exception result of velk_callback_exn, or "" for a plain value.
std::string exception_result_text(value result);

// Runs `f` under a handler and returns the text of what it raised ("" if nothing).
std::string raised_text(const std::function<void()> &f);

} // namespace velk::test

#endif

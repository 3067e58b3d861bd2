// SPDX-License-Identifier: MIT
// A program outside the velk tree: it starts the runtime, loads the threads library from where
// it was installed, and runs two threads that need each other: the first waits, inside a
// blocking section, for a flag that only the second sets. It can finish only if the library
// hands the domain over at the blocking section. It says which runtime it ran with, which must be
// the version its headers are of.
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/threads.h>
#include <velk/version.h>

namespace {
std::mutex mutex;
std::condition_variable cv;
bool flag = false;
int done = 0; // changed only by threads that hold the domain
} // namespace

int main() {
  velk_runtime_init(nullptr);
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  velk_primitive initialize = velk_find_primitive("velk_thread_initialize");
  velk_primitive thread_new = velk_find_primitive("velk_thread_new");
  velk_primitive join = velk_find_primitive("velk_thread_join");
  if (initialize == nullptr || thread_new == nullptr || join == nullptr) {
    fprintf(stderr, "velk consumer: the threads library lacks a primitive\n");
    return 1;
  }
  initialize(Val_unit);

  value waiter = thread_new(velk::closure([](value) {
    {
      velk::Blocking section;
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [] { return flag; });
    }
    ++done;
    return Val_unit;
  }));
  velk::Root waiter_root(waiter);
  value setter = thread_new(velk::closure([](value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      flag = true;
    }
    cv.notify_all();
    ++done;
    return Val_unit;
  }));
  velk::Root setter_root(setter);
  join(waiter);
  join(setter);

  if (done != 2) {
    fprintf(stderr, "velk consumer: %d of 2 threads finished\n", done);
    return 1;
  }
  if (velk_version() != VELK_VERSION || strcmp(velk_version_string(), VELK_VERSION_STRING) != 0) {
    fprintf(stderr, "velk consumer: built against %s, running %s (%lu)\n", VELK_VERSION_STRING,
            velk_version_string(), velk_version());
    return 1;
  }
  printf("velk consumer: ok, two threads handed the domain over and were joined, runtime %s\n",
         velk_version_string());
  return 0;
}

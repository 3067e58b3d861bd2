// SPDX-License-Identifier: MIT
// The end of a thread as velk's threads end, written with bare pthreads for the limits: the
// thread is detached, and its creator learns of its end from an event that the thread triggers
// last, not from the OS's join. Shared by the limit of create + join in velk_bench and its
// counted twin in velk_counted.
#ifndef VELK_BENCH_END_EVENT_HPP
#define VELK_BENCH_END_EVENT_HPP

#include <pthread.h>

namespace vb {

// The mutex guards `set`; the condition variable is broadcast when it becomes true.
struct EndEvent {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t triggered = PTHREAD_COND_INITIALIZER;
  bool set = false;
  // The body of a detached thread: triggers the event and ends.
  static void *trigger(void *arg) {
    auto *e = static_cast<EndEvent *>(arg);
    pthread_mutex_lock(&e->mutex);
    e->set = true;
    pthread_cond_broadcast(&e->triggered);
    pthread_mutex_unlock(&e->mutex);
    return nullptr;
  }
  void wait_and_reset() {
    pthread_mutex_lock(&mutex);
    while (!set)
      pthread_cond_wait(&triggered, &mutex);
    set = false;
    pthread_mutex_unlock(&mutex);
  }
};

} // namespace vb

#endif

// SPDX-License-Identifier: MIT
// Helpers for the tests linked with the library's objects (tests/internal) that look at domain
// stop, native threads and fork from inside: the library's entry points without dlopen, the
// size of a domain's ring, and the termination events of descriptors. Header only: it needs
// the library's internal declarations, which only the internal test binary has.
#ifndef VELK_TEST_LIFECYCLE2_INTERNAL_HPP
#define VELK_TEST_LIFECYCLE2_INTERNAL_HPP

#include <pthread.h>

#include "internal.h"
#include "velk_test.hpp"

namespace velk::test {

// The library's entry points, called directly.
inline Library linked_library() {
  Library l;
  l.initialize = velk_thread_initialize;
  l.self = velk_thread_self;
  l.id = velk_thread_id;
  l.thread_new = velk_thread_new;
  l.join = velk_thread_join;
  l.yield = velk_thread_yield;
  l.cleanup = velk_thread_cleanup;
  l.uncaught_exception = velk_thread_uncaught_exception;
  l.set_current_thread_name = velk_set_current_thread_name;
  l.c_register = velk_c_thread_register;
  l.c_unregister = velk_c_thread_unregister;
  l.interrupt_hook = velk_thread_interrupt_hook;
  l.key = &velk_thread_key;
  return l;
}

// The runtime started and the library initialized in the calling thread (domain 0).
class LinkedThreadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    start_runtime();
    use_library(linked_library());
    velk_thread_initialize(Val_unit);
    main_record = thread_table[0].active_thread;
    ASSERT_NE(main_record, nullptr);
  }

  velk_thread_t main_record = nullptr;
};

// Records in domain `dom`'s ring (0 when the slot has none). The caller holds that domain's
// master lock, or the domain cannot change meanwhile.
inline int ring_size(int dom) {
  velk_thread_t active = thread_table[dom].active_thread;
  if (active == nullptr)
    return 0;
  int n = 0;
  velk_thread_t th = active;
  do {
    ++n;
    th = th->next;
  } while (th != active && n < 1000);
  return n;
}

// The termination event of a descriptor: native memory that stays put while the descriptor's
// status block lives, so that any thread may look at it.
inline st_event termination_event(value descr) {
  return *static_cast<st_event *>(Data_custom_val(Field(descr, 2)));
}

inline bool triggered(st_event e) {
  pthread_mutex_lock(&e->lock);
  bool status = e->status;
  pthread_mutex_unlock(&e->lock);
  return status;
}

inline bool master_lock_busy(st_masterlock *m) {
  pthread_mutex_lock(&m->lock);
  bool b = m->busy;
  pthread_mutex_unlock(&m->lock);
  return b;
}

} // namespace velk::test

#endif

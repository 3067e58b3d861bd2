// SPDX-License-Identifier: MIT
// Domain stop as the thread table sees it: the stopping domain's main thread is marked
// terminated only after every other thread of the domain has ended, and the domain is left
// without active thread, tick thread or record (its OS thread's key cleared); a domain that is
// alone keeps all of that.
#include <pthread.h>

#include <atomic>

#include "lifecycle2_internal.hpp"
#include "lifecycle2_support.hpp"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

// Reports, when its OS thread ends, whether the thread still had a record under the key:
// 1 for none, 2 for one.
struct KeyAtThreadExit {
  std::atomic<int> *out = nullptr;
  ~KeyAtThreadExit() {
    if (out != nullptr)
      out->store(pthread_getspecific(velk_thread_key) == nullptr ? 1 : 2);
  }
};

using DomainStopInternal = LinkedThreadsTest;

TEST_F(DomainStopInternal, MainThreadTerminatedOnlyAfterTheOthersThenSlotCleared) {
  struct Shared {
    Event release_first, release_second, published;
    std::atomic<int> domain{-1}, stopping_thread{-1}, tick_running_in_body{-1};
    std::atomic<st_event> main_event{nullptr}, first_event{nullptr}, second_event{nullptr};
    std::atomic<int> key_at_exit{0};
  } s;
  GlobalSlot main_descr, first_descr, second_descr;

  velk_recorder_start();
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    thread_local KeyAtThreadExit probe;
    probe.out = &s.key_at_exit;
    s.domain = velk_state->id;
    s.stopping_thread = velk_recorder_thread_number();
    main_descr.set(velk_thread_self(Val_unit));
    s.main_event = termination_event(main_descr.get());
    first_descr.set(velk_thread_new(velk::closure([&](value) {
      s.release_first.wait_blocking();
      second_descr.set(velk_thread_new(velk::closure([&](value) {
        s.release_second.wait_blocking();
        return Val_unit;
      })));
      s.second_event = termination_event(second_descr.get());
      return Val_unit;
    })));
    s.first_event = termination_event(first_descr.get());
    s.tick_running_in_body = thread_table[velk_state->id].tick_thread_running;
    velk_record_user_event(1);
    s.published.set();
    return Val_unit;
  }));
  ASSERT_TRUE(s.published.wait_blocking());
  const int dom = s.domain, stopping = s.stopping_thread;
  ASSERT_GT(dom, 0);
  EXPECT_EQ(s.tick_running_in_body, 1);

  // The hook waits for the first thread.
  size_t body_end = next_event(0, VELK_EV_USER, stopping);
  size_t waiting = next_event(body_end + 1, VELK_EV_ENTER_BLOCKING_SECTION, stopping);
  EXPECT_FALSE(triggered(s.main_event));

  s.release_first.set();
  {
    velk::Blocking section;
    EXPECT_EQ(st_event_wait(s.first_event), 0);
  }
  ASSERT_NE(s.second_event.load(), nullptr);
  // Back from that join, the hook waits again: for the thread the first one created.
  size_t back = next_event(waiting + 1, VELK_EV_LEAVE_BLOCKING_SECTION, stopping);
  next_event(back + 1, VELK_EV_ENTER_BLOCKING_SECTION, stopping);
  EXPECT_FALSE(triggered(s.second_event));
  EXPECT_FALSE(triggered(s.main_event));

  s.release_second.set();
  velk_domain_join(domain);
  velk_recorder_stop();
  EXPECT_TRUE(triggered(s.second_event));
  EXPECT_TRUE(triggered(s.main_event));
  EXPECT_EQ(thread_table[dom].active_thread, nullptr);
  EXPECT_EQ(thread_table[dom].tick_thread_running, 0);
  EXPECT_EQ(thread_table[dom].tick_thread_stop.load(), 0u);
  {
    velk::Blocking section;
    EXPECT_TRUE(wait_until([&] { return s.key_at_exit.load() != 0; }));
  }
  EXPECT_EQ(s.key_at_exit.load(), 1) << "the stopped domain's thread still had a record";
}

// Called while domain 0 is the only domain, the hook changes nothing: the other thread stays in
// the ring and runs on, the tick thread goes on, the main record stays active under the key, and
// the main thread is not marked terminated.
TEST_F(DomainStopInternal, AloneLeavesThreadsAndTickThread) {
  Event release, started;
  value worker = velk_thread_new(velk::closure([&](value) {
    started.set();
    release.wait_blocking();
    return Val_unit;
  }));
  velk::Root worker_root(worker);
  ASSERT_TRUE(started.wait_blocking());
  ASSERT_TRUE(velk_domain_alone());
  ASSERT_EQ(ring_size(0), 2);
  ASSERT_EQ(thread_table[0].tick_thread_running, 1);

  velk_domain_stop_hook();

  EXPECT_EQ(ring_size(0), 2);
  EXPECT_EQ(thread_table[0].active_thread, main_record);
  EXPECT_EQ(pthread_getspecific(velk_thread_key), main_record);
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
  EXPECT_TRUE(master_lock_busy(&thread_table[0].thread_lock));
  EXPECT_FALSE(triggered(termination_event(velk_thread_self(Val_unit))));
  EXPECT_FALSE(triggered(termination_event(worker)));

  release.set();
  velk_thread_join(worker);
  EXPECT_EQ(ring_size(0), 1);
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
}

} // namespace

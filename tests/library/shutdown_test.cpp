// SPDX-License-Identifier: MIT
// A domain that stops while other domains run first waits for all its other threads, then
// releases the threads that join its main thread; a domain that is alone keeps everything.
#include <signal.h>

#include <atomic>

#include "lifecycle2_support.hpp"
#include "velk_test.hpp"

using namespace velk::test;

namespace {

constexpr int kTimeoutMs = 20000;

// Lets other threads see that a thread has entered its join: the thread calls mark() right
// before the join; wait_joining() returns once it is inside the join's blocking section.
class JoinWatch {
public:
  void mark() {
    thread_ = velk_recorder_thread_number();
    velk_record_user_event(0);
  }
  void wait_joining() {
    {
      velk::Blocking section;
      ASSERT_TRUE(wait_until([this] { return thread_.load() != -1; }));
    }
    size_t marked = next_event(0, VELK_EV_USER, thread_);
    next_event(marked + 1, VELK_EV_ENTER_BLOCKING_SECTION, thread_);
  }

private:
  std::atomic<int> thread_{-1};
};

using DomainStop = ThreadsTest;

// The stopping domain's first thread waits on `release_first`, then creates a second thread
// that waits on `release_second`. The stop hook must join both, the second one although it did
// not exist when the hook began, before it marks the domain's main thread as terminated; a
// thread of domain 0 that joins that main thread is released only then.
TEST_F(DomainStop, WaitsForEveryThreadIncludingThoseCreatedMeanwhile) {
  struct Shared {
    Event release_first, release_second, published;
    Counter first_ended;
    std::atomic<int> order{0};
    std::atomic<int> second_ended{-1};
    std::atomic<int> joiner_woke{-1};
    std::atomic<int> stopping_thread{-1};
  } s;
  GlobalSlot stopping_main;
  JoinWatch joiner_watch;

  velk_recorder_start();
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    stopping_main.set(lib().self(Val_unit));
    s.stopping_thread = velk_recorder_thread_number();
    lib().thread_new(velk::closure([&](value) {
      s.release_first.wait_blocking();
      lib().thread_new(velk::closure([&](value) {
        s.release_second.wait_blocking();
        s.second_ended = ++s.order;
        return Val_unit;
      }));
      s.first_ended.add();
      return Val_unit;
    }));
    velk_record_user_event(1);
    s.published.set();
    return Val_unit;
  }));
  ASSERT_TRUE(s.published.wait_blocking());
  const int stopping = s.stopping_thread;

  value joiner = lib().thread_new(velk::closure([&](value) {
    joiner_watch.mark();
    lib().join(stopping_main.get());
    s.joiner_woke = ++s.order;
    return Val_unit;
  }));
  velk::Root joiner_root(joiner);

  // The body has returned; the hook waits for the first thread.
  size_t body_end = next_event(0, VELK_EV_USER, stopping);
  size_t waiting_first = next_event(body_end + 1, VELK_EV_ENTER_BLOCKING_SECTION, stopping);
  EXPECT_EQ(s.joiner_woke, -1);

  s.release_first.set();
  ASSERT_TRUE(s.first_ended.wait_blocking_for_at_least(1));
  // The hook comes back from that join and goes on waiting, now for the second thread.
  size_t back = next_event(waiting_first + 1, VELK_EV_LEAVE_BLOCKING_SECTION, stopping);
  next_event(back + 1, VELK_EV_ENTER_BLOCKING_SECTION, stopping);
  EXPECT_EQ(s.joiner_woke, -1);
  EXPECT_EQ(s.second_ended, -1);
  joiner_watch.wait_joining();
  EXPECT_EQ(s.joiner_woke, -1);

  s.release_second.set();
  velk_domain_join(domain);
  lib().join(joiner);
  velk_recorder_stop();
  EXPECT_GT(s.second_ended, 0);
  EXPECT_GT(s.joiner_woke, s.second_ended);
}

// What a stopping domain leaves behind does not matter: no thread ever, or threads that have
// all ended already (its tick thread still running). Threads of domain 0 that wait to join its
// main thread are released, and the domain ends.
TEST_F(DomainStop, ReleasesJoinersOfTheMainThreadWhateverItLeaves) {
  const int thread_counts[] = {0, 1, 3};
  for (int threads : thread_counts) {
    SCOPED_TRACE(std::to_string(threads) + " threads created and joined before the end");
    velk_recorder_start();
    GlobalSlot stopping_main;
    Event published;
    JoinWatch watches[2];
    Counter woken;
    velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
      stopping_main.set(lib().self(Val_unit));
      for (int i = 0; i < threads; ++i) {
        value t = lib().thread_new(velk::closure([](value) { return Val_unit; }));
        lib().join(t);
      }
      published.set();
      // The domain ends only once both joiners wait for it.
      for (JoinWatch &w : watches)
        w.wait_joining();
      return Val_unit;
    }));
    ASSERT_TRUE(published.wait_blocking());
    value joiners[2] = {Val_unit, Val_unit};
    velk__roots_block roots{velk_state->local_roots, 1, 2, {joiners}};
    velk_state->local_roots = &roots;
    for (int i = 0; i < 2; ++i)
      joiners[i] = lib().thread_new(velk::closure([&, i](value) {
        watches[i].mark();
        lib().join(stopping_main.get());
        woken.add();
        return Val_unit;
      }));
    velk_domain_join(domain);
    for (value j : joiners)
      lib().join(j);
    velk_state->local_roots = roots.next;
    velk_recorder_stop();
    EXPECT_EQ(woken.get(), 2);
  }
}

// Alone, the domain keeps everything: its other thread goes on and can still be joined, its own
// descriptor is unchanged and nothing is freed.
TEST_F(DomainStop, AloneNothingHappens) {
  velk_recorder_start();
  Event release;
  Counter ran;
  value worker = lib().thread_new(velk::closure([&](value) {
    ran.add();
    release.wait_blocking();
    ran.add();
    return Val_unit;
  }));
  velk::Root worker_root(worker);
  ASSERT_TRUE(ran.wait_blocking_for_at_least(1));
  {
    // Once the tick thread has ticked, it has freed its start arguments.
    velk::Blocking section;
    ASSERT_NE(velk_recorder_wait_for(0, VELK_EV_INTERRUPT_SELF, -1, kTimeoutMs),
              static_cast<size_t>(-1));
  }
  velk_recorder_stop();

  ASSERT_TRUE(velk_domain_alone());
  const std::string before = live_counts_text();
  velk_domain_stop_hook();
  EXPECT_EQ(live_counts_text(), before);
  EXPECT_EQ(thread_id_of(lib().self(Val_unit)), 0);

  release.set();
  lib().join(worker);
  EXPECT_EQ(ran.get(), 2);
  // The domain still creates, runs and joins threads.
  value again = lib().thread_new(velk::closure([&](value) {
    ran.add();
    return Val_unit;
  }));
  velk::Root again_root(again);
  lib().join(again);
  EXPECT_EQ(ran.get(), 3);
}

// A signal handler that raises runs in the stop hook's first join (its blocking section runs
// pending handlers). The stop still joins the domain's other thread, and the raise reaches the
// program as the domain's failure, at its join; the process and the slot go on.
TEST_F(DomainStop, ARaiseDuringTheStopIsReportedAtTheJoinAfterEveryThreadEnded) {
  static Event release;
  static std::atomic<int> worker_ended{0};
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([](value) {
    value raising = velk::closure([](value) -> value {
      release.set();
      velk_failwith("raised by a signal handler during the stop");
    });
    velk_install_signal_handler(SIGUSR1, raising);
    lib().thread_new(velk::closure([](value) {
      release.wait_blocking();
      worker_ended = 1;
      return Val_unit;
    }));
    // Recorded now, handled at this domain's next safepoint: the stop hook's first join.
    raise(SIGUSR1);
    return Val_unit;
  }));
  const int id = velk_domain_handle_id(domain);
  EXPECT_EQ(raised_text([domain] { velk_domain_join(domain); }),
            "Failure(\"raised by a signal handler during the stop\")");
  EXPECT_EQ(worker_ended.load(), 1);
  velk_install_signal_handler(SIGUSR1, Val_unit);

  std::atomic<int> next_ran{0};
  velk_domain_handle *next = velk_domain_spawn(velk::closure([&](value) {
    lib().join(lib().thread_new(velk::closure([&](value) {
      next_ran = 1;
      return Val_unit;
    })));
    return Val_unit;
  }));
  EXPECT_EQ(velk_domain_handle_id(next), id);
  velk_domain_join(next);
  EXPECT_EQ(next_ran.load(), 1);
}

} // namespace

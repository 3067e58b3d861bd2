// SPDX-License-Identifier: MIT
// The POSIX layer under the registry: the master lock (its hand-overs, the order of the
// runtime calls it makes, yields, its count of waiters), its creation, and the one-shot event.
//
// The master-lock tests use a lock of their own on domain 0 without the threads library: the
// runtime makes the test's main thread domain 0 holding its domain lock, which is what
// st_masterlock_init describes (the initializing thread holds both). Every other thread binds
// itself to domain 0 first, so that acquire takes domain 0's lock.
#include <errno.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "registry_support.hpp"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

bool busy(st_masterlock *m) {
  pthread_mutex_lock(&m->lock);
  bool b = m->busy;
  pthread_mutex_unlock(&m->lock);
  return b;
}

class MasterLockTest : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(st_masterlock_init(&m), 0);
  }

  bool wait_for_waiters(uintnat n) {
    return wait_until([&] { return st_masterlock_waiters(&m) == n; });
  }

  st_masterlock m{};
};

// ---- Hand-overs and the calls they make to the runtime ---------------------------------------

struct HandOverRow {
  const char *name;
  bool waiter;         // the next holder already waits when the lock is released
  bool marked_outside; // the runtime reports a blocking section when the lock is released
  const char *releaser_calls;
  const char *acquirer_calls;
};

class HandOverTest : public MasterLockTest, public ::testing::WithParamInterface<HandOverRow> {};

TEST_P(HandOverTest, MakesTheRuntimeCallsInOrder) {
  const HandOverRow &row = GetParam();
  Event acquired, done;
  std::atomic<uintnat> waiters_after_acquire{~uintnat(0)};
  auto body = [&] {
    st_masterlock_acquire(&m);
    waiters_after_acquire = st_masterlock_waiters(&m);
    acquired.set();
    // The lock is ours: hold it (and domain 0) until the test has read the recorder.
    done.wait();
    st_masterlock_release(&m);
  };
  std::unique_ptr<BoundThread> next;
  if (row.waiter) {
    next = std::make_unique<BoundThread>(0, body);
    ASSERT_TRUE(wait_for_waiters(1));
  }
  if (row.marked_outside)
    velk_bt_exit_velk();
  velk_recorder_start();
  int self = velk_recorder_thread_number();
  st_masterlock_release(&m);
  if (!row.waiter)
    next = std::make_unique<BoundThread>(0, body);
  ASSERT_TRUE(acquired.wait());
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();

  EXPECT_EQ(lock_calls(events, self), row.releaser_calls);
  EXPECT_EQ(lock_calls(events, next->number()), row.acquirer_calls);
  EXPECT_EQ(waiters_after_acquire.load(), 0u);
  EXPECT_TRUE(busy(&m));
  done.set();
  next->join();
  EXPECT_FALSE(busy(&m));
  st_masterlock_acquire(&m);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandOverTest,
    ::testing::Values(
        // The waiter takes the domain over as it is: nobody marks it as outside managed code.
        HandOverRow{"release_to_a_waiter", true, false, "release", "in_bs?0 acquire"},
        HandOverRow{"release_with_no_waiter", false, false, "in_bs?0 bt_exit release",
                    "in_bs?1 bt_enter acquire"},
        HandOverRow{"release_with_no_waiter_outside_managed_code", false, true, "in_bs?1 release",
                    "in_bs?1 bt_enter acquire"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MasterLockTest, YieldWithoutWaiterKeepsTheLockAndCallsNothing) {
  velk_recorder_start();
  int self = velk_recorder_thread_number();
  st_thread_yield(&m);
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();
  EXPECT_EQ(count_events(events, self, VELK_EV_KIND_COUNT), 0u)
      << "calls: " << lock_calls(events, self);
  EXPECT_TRUE(busy(&m));
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);
}

TEST_F(MasterLockTest, YieldHandsOverToTheWaiterAndWaitsForItsRelease) {
  std::atomic<bool> yield_returned{false}, waiter_releasing{false};
  std::atomic<bool> returned_while_waiter_held{true}, busy_while_waiter_held{false};
  std::atomic<uintnat> waiters_while_waiter_held{0};
  BoundThread waiter(0, [&] {
    st_masterlock_acquire(&m);
    // The yielder counts as a waiter now; nothing else does.
    waiters_while_waiter_held = st_masterlock_waiters(&m);
    busy_while_waiter_held = busy(&m);
    // Give a yield that wrongly returned at once the time to show it.
    for (int i = 0; i < 1000 && !yield_returned.load(); ++i)
      sched_yield();
    returned_while_waiter_held = yield_returned.load();
    waiter_releasing = true;
    st_masterlock_release(&m);
  });
  ASSERT_TRUE(wait_for_waiters(1));
  velk_recorder_start();
  int self = velk_recorder_thread_number();
  st_thread_yield(&m);
  bool released_before = waiter_releasing.load();
  yield_returned = true;
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();
  waiter.join();

  EXPECT_TRUE(released_before) << "the yielder got the lock back while the waiter held it";
  EXPECT_FALSE(returned_while_waiter_held.load());
  EXPECT_EQ(waiters_while_waiter_held.load(), 1u);
  EXPECT_TRUE(busy_while_waiter_held.load());
  EXPECT_TRUE(busy(&m));
  EXPECT_EQ(st_masterlock_waiters(&m), 0u) << "counts the yielder or the waiter";
  // A yield never touches the runtime's marking of the domain, and the waiter's release sees the
  // yielder waiting.
  EXPECT_EQ(lock_calls(events, self), "release acquire");
  EXPECT_EQ(lock_calls(events, waiter.number()), "in_bs?0 acquire release");
  // The domain lock changed hands in the same order as the master lock.
  std::vector<std::string> order;
  for (const velk_event &ev : events) {
    if (ev.kind != VELK_EV_ACQUIRE_DOMAIN_LOCK && ev.kind != VELK_EV_RELEASE_DOMAIN_LOCK)
      continue;
    if (ev.thread != self && ev.thread != waiter.number())
      continue;
    order.push_back(std::string(ev.thread == self ? "yielder " : "waiter ") +
                    (ev.kind == VELK_EV_ACQUIRE_DOMAIN_LOCK ? "acquire" : "release"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"yielder release", "waiter acquire", "waiter release",
                                             "yielder acquire"}));
}

// Many threads acquire, yield and release in turn: one holder at a time, the domain lock with
// it, and `waiters` always back to the number of threads that really wait.
TEST_F(MasterLockTest, ContendedRoundsKeepOneHolderAndTheTrueWaiterCount) {
  constexpr int workers = 4, rounds = 300;
  std::atomic<int> holders{0}, overlaps{0};
  long shared = 0; // plain: the master lock alone orders these accesses
  auto enter = [&] {
    if (holders.fetch_add(1) != 0)
      overlaps.fetch_add(1);
  };
  auto leave = [&] { holders.fetch_sub(1); };
  velk_recorder_start();
  std::vector<std::unique_ptr<BoundThread>> threads;
  for (int w = 0; w < workers; ++w)
    threads.push_back(std::make_unique<BoundThread>(0, [&, w] {
      for (int r = 0; r < rounds; ++r) {
        st_masterlock_acquire(&m);
        enter();
        ++shared;
        if ((r + w) % 3 == 0) {
          leave();
          st_thread_yield(&m);
          enter();
        }
        ++shared;
        leave();
        st_masterlock_release(&m);
      }
    }));
  ASSERT_TRUE(wait_for_waiters(workers)) << "waiters " << st_masterlock_waiters(&m);
  st_masterlock_release(&m);
  for (auto &t : threads)
    t->join();
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(shared, 2L * workers * rounds);
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);
  EXPECT_FALSE(busy(&m));

  // Per thread, the domain lock alternates: acquire, release, acquire, ...
  for (auto &t : threads) {
    int held = 0, acquires = 0;
    for (const velk_event &ev : events) {
      if (ev.thread != t->number())
        continue;
      if (ev.kind == VELK_EV_ACQUIRE_DOMAIN_LOCK) {
        EXPECT_EQ(held++, 0) << "thread " << t->number() << " acquired twice";
        ++acquires;
      } else if (ev.kind == VELK_EV_RELEASE_DOMAIN_LOCK) {
        EXPECT_EQ(--held, 0) << "thread " << t->number() << " released what it did not hold";
      }
    }
    EXPECT_EQ(held, 0);
    EXPECT_GE(acquires, rounds);
  }

  // A free lock is taken at once, without counting a waiter.
  st_masterlock_acquire(&m);
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);
  EXPECT_TRUE(busy(&m));

  // And the count still follows the threads that really wait.
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<BoundThread>> late;
  for (int i = 0; i < 2; ++i)
    late.push_back(std::make_unique<BoundThread>(0, [&] {
      st_masterlock_acquire(&m);
      done.fetch_add(1);
      st_masterlock_release(&m);
    }));
  ASSERT_TRUE(wait_for_waiters(2)) << "waiters " << st_masterlock_waiters(&m);
  EXPECT_EQ(done.load(), 0);
  st_masterlock_release(&m);
  for (auto &t : late)
    t->join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);
  st_masterlock_acquire(&m);
}

// ---- Creation ------------------------------------------------------------------------------

struct InitFailureRow {
  const char *name;
  PosixCall failing;
  int error;
  unsigned mutexes_destroyed; // the half-made lock is undone
};

class MasterLockInitFailureTest : public RuntimeTest,
                                  public ::testing::WithParamInterface<InitFailureRow> {};

TEST_P(MasterLockInitFailureTest, ReportsTheErrorAndStaysUncreated) {
  const InitFailureRow &row = GetParam();
  st_masterlock fresh{};
  arm_posix_failure(row.failing, row.error);
  if (row.failing == PosixCall::pthread_mutex_init)
    arm_posix_failure(PosixCall::pthread_cond_init, EINVAL); // must not be reached
  unsigned destroys = mutex_destroys_by_this_thread();
  EXPECT_EQ(st_masterlock_init(&fresh), row.error);
  unsigned destroyed = mutex_destroys_by_this_thread() - destroys;
  void *last_destroyed = last_mutex_destroyed_by_this_thread();
  disarm_posix_failures();
  EXPECT_EQ(posix_failures_hit(row.failing), 1u);
  if (row.failing == PosixCall::pthread_mutex_init) {
    EXPECT_EQ(posix_failures_hit(PosixCall::pthread_cond_init), 0u) << "condition made anyway";
  }
  EXPECT_FALSE(fresh.init);
  EXPECT_EQ(destroyed, row.mutexes_destroyed);
  if (row.mutexes_destroyed != 0) {
    EXPECT_EQ(last_destroyed, &fresh.lock);
  }
  // A later attempt creates both.
  EXPECT_EQ(st_masterlock_init(&fresh), 0);
  EXPECT_TRUE(fresh.init);
  EXPECT_TRUE(busy(&fresh));
  EXPECT_EQ(st_masterlock_waiters(&fresh), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MasterLockInitFailureTest,
    ::testing::Values(InitFailureRow{"mutex", PosixCall::pthread_mutex_init, EAGAIN, 0},
                      InitFailureRow{"condition", PosixCall::pthread_cond_init, ENOMEM, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MasterLockTest, InitOfACreatedLockCreatesNothingAndMakesItHeld) {
  // As a stopped domain may leave it: free, with a stale count.
  pthread_mutex_lock(&m.lock);
  m.busy = false;
  m.waiters.store(3);
  pthread_mutex_unlock(&m.lock);
  arm_posix_failure(PosixCall::pthread_mutex_init, EAGAIN);
  arm_posix_failure(PosixCall::pthread_cond_init, EAGAIN);
  EXPECT_EQ(st_masterlock_init(&m), 0);
  disarm_posix_failures();
  EXPECT_EQ(posix_failures_hit(PosixCall::pthread_mutex_init), 0u);
  EXPECT_EQ(posix_failures_hit(PosixCall::pthread_cond_init), 0u);
  EXPECT_TRUE(m.init);
  EXPECT_TRUE(busy(&m));
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);
}

// ---- One-shot events ---------------------------------------------------------------------------

struct EventFailureRow {
  const char *name;
  void (*arm)();
  int error;
  unsigned mutexes_destroyed;
  const char *raised_prefix; // what making a descriptor raises on this failure
};

class EventFailureTest : public RuntimeTest,
                         public ::testing::WithParamInterface<EventFailureRow> {};

TEST_P(EventFailureTest, FreesWhatItMadeAndReports) {
  const EventFailureRow &row = GetParam();
  struct velk_live_counts before {
  }, after{};
  velk_live_counts(&before);
  auto sentinel = reinterpret_cast<st_event>(uintptr_t{0x5eed});
  st_event e = sentinel;
  unsigned destroys = mutex_destroys_by_this_thread();
  row.arm();
  EXPECT_EQ(st_event_create(&e), row.error);
  unsigned destroyed = mutex_destroys_by_this_thread() - destroys;
  velk_fault_disarm_all();
  disarm_posix_failures();
  velk_live_counts(&after);
  EXPECT_EQ(e, sentinel) << "a failed creation handed out an event";
  EXPECT_EQ(after.stat_blocks, before.stat_blocks) << "the event's memory leaked";
  EXPECT_EQ(destroyed, row.mutexes_destroyed);

  // The same failure under a new descriptor: raised, nothing kept, and no id drawn.
  uintnat next_id = thread_next_id.load();
  std::string raised = raised_text([&] {
    row.arm();
    velk_thread_new_descriptor(Val_unit);
  });
  velk_fault_disarm_all();
  disarm_posix_failures();
  velk_live_counts(&after);
  EXPECT_EQ(raised.rfind(row.raised_prefix, 0), 0u) << raised;
  EXPECT_EQ(thread_next_id.load(), next_id);
  EXPECT_EQ(after.stat_blocks, before.stat_blocks);
  value descr = velk_thread_new_descriptor(Val_unit);
  EXPECT_EQ(Field(descr, 0), Val_long(next_id));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EventFailureTest,
    ::testing::Values(
        EventFailureRow{"allocation", [] { velk_fault_arm(VELK_FAULT_STAT_ALLOC_NOEXC, 0, 1); },
                        ENOMEM, 0, "Out_of_memory"},
        EventFailureRow{"mutex", [] { arm_posix_failure(PosixCall::pthread_mutex_init, EAGAIN); },
                        EAGAIN, 0, "Sys_error(\"Thread.create"},
        EventFailureRow{"condition", [] { arm_posix_failure(PosixCall::pthread_cond_init, EBUSY); },
                        EBUSY, 1, "Sys_error(\"Thread.create"}),
    [](const auto &info) { return std::string(info.param.name); });

struct EventWaitRow {
  const char *name;
  int waiting_before; // threads that wait before the trigger
  int waits_after;    // waits made after it
};

class EventWaitTest : public RuntimeTest, public ::testing::WithParamInterface<EventWaitRow> {};

TEST_P(EventWaitTest, EveryWaitReturnsOnceTriggered) {
  const EventWaitRow &row = GetParam();
  struct velk_live_counts before {
  }, after{};
  velk_live_counts(&before);
  st_event e = nullptr;
  ASSERT_EQ(st_event_create(&e), 0);
  Counter started;
  std::atomic<int> returned{0}, failed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < row.waiting_before; ++i)
    waiters.emplace_back([&] {
      started.add();
      if (st_event_wait(e) != 0)
        failed.fetch_add(1);
      returned.fetch_add(1);
    });
  ASSERT_TRUE(started.wait_for_at_least(row.waiting_before));
  EXPECT_EQ(returned.load(), 0) << "a wait returned before the trigger";
  EXPECT_EQ(st_event_trigger(e), 0);
  for (auto &t : waiters)
    t.join();
  EXPECT_EQ(returned.load(), row.waiting_before);
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < row.waits_after; ++i)
    EXPECT_EQ(st_event_wait(e), 0) << "wait " << i << " after the trigger";
  st_event_destroy(e);
  velk_live_counts(&after);
  EXPECT_EQ(after.stat_blocks, before.stat_blocks);
}

INSTANTIATE_TEST_SUITE_P(Rows, EventWaitTest,
                         ::testing::Values(EventWaitRow{"trigger_then_waits", 0, 2},
                                           EventWaitRow{"several_waiters", 4, 0},
                                           EventWaitRow{"waits_on_both_sides", 2, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

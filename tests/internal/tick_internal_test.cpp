// SPDX-License-Identifier: MIT
// Thread creation, ticks and hand-overs seen from the library's own state: the thread table's
// tick-thread fields, the ring of records, the active thread and the master lock's waiters.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gmock/gmock.h>

#include "internal.h"
#include "lifecycle2_internal.hpp"
#include "lifecycle_support.hpp"

namespace {

using namespace velk::test;
using namespace velk::test::lifecycle;
using testing::HasSubstr;

class TickInternalTest : public ::testing::Test {
protected:
  void SetUp() override {
    start_runtime();
    velk_thread_initialize(Val_unit);
    use_library(linked_library());
  }
  void TearDown() override {
    disarm_posix_failures();
    velk_fault_disarm_all();
  }

  static velk_thread_table &entry(int dom = 0) { return thread_table[dom]; }
  static velk_thread_t own_record() {
    return static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  }
  static int ring_size(int dom = 0) {
    velk_thread_t first = entry(dom).active_thread;
    if (first == nullptr)
      return 0;
    int n = 0;
    velk_thread_t th = first;
    do {
      ++n;
      th = th->next;
    } while (th != first && n < 1000);
    return n;
  }
  static uintnat waiters() { return st_masterlock_waiters(&entry().thread_lock); }
  // Creates a thread that returns at once and joins it: the domain then has its tick thread.
  static void create_and_join_one() {
    Roots<1> t;
    t[0] = spawn([] {});
    lib().join(t[0]);
  }
  // Waits until `n` threads have bound themselves to a domain since the recorder started: a
  // tick thread does so right after it freed its arguments, any new thread once its signal mask
  // is its own.
  static bool wait_for_bound_threads(size_t n) {
    return wait_until([n] { return count_of(recorded(), VELK_EV_INIT_DOMAIN_SELF) >= n; });
  }
  // As create_and_join_one, and waits until the tick thread it started has settled.
  static void start_tick_thread() {
    velk_recorder_start();
    create_and_join_one();
    EXPECT_TRUE(wait_for_bound_threads(2)) << "the tick thread never bound itself";
    velk_recorder_stop();
  }
};

pid_t gettid_now() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

bool task_exists(pid_t tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// ---- Tick thread lifecycle -------------------------------------------------------------------

TEST_F(TickInternalTest, FirstCreationStartsTheTickThreadLaterOnesKeepIt) {
  EXPECT_EQ(entry().tick_thread_running, 0) << "a tick thread before any creation";
  Roots<2> t;
  t[0] = spawn([] {});
  ASSERT_EQ(entry().tick_thread_running, 1);
  const pthread_t tick = entry().tick_thread_id;
  const pid_t tick_tid = kernel_tid_of(tick);
  ASSERT_GT(tick_tid, 0);
  EXPECT_TRUE(task_exists(tick_tid));
  // A second tick thread would have been stored over the first one's id.
  t[1] = spawn([] {});
  EXPECT_EQ(entry().tick_thread_running, 1);
  EXPECT_TRUE(pthread_equal(entry().tick_thread_id, tick));
  lib().join(t[0]);
  lib().join(t[1]);
  // This thread's record remains: the tick thread stays.
  EXPECT_EQ(entry().tick_thread_running, 1);
  EXPECT_TRUE(pthread_equal(entry().tick_thread_id, tick));
  EXPECT_EQ(entry().tick_thread_stop.load(), 0u);
}

TEST_F(TickInternalTest, CleanupStopsAndJoinsTheTickThreadAndTheNextCreationStartsAnother) {
  create_and_join_one();
  ASSERT_EQ(entry().tick_thread_running, 1);
  const pid_t old_tid = kernel_tid_of(entry().tick_thread_id);
  ASSERT_GT(old_tid, 0);
  EXPECT_EQ(velk_thread_cleanup(Val_unit), Val_unit);
  EXPECT_EQ(entry().tick_thread_running, 0);
  EXPECT_EQ(entry().tick_thread_stop.load(), 0u);
  // Joined: the OS thread is gone (its task may linger a moment after the join returns).
  EXPECT_TRUE(wait_until([&] { return !task_exists(old_tid); }));
  // Nothing to stop: nothing changes.
  EXPECT_EQ(velk_thread_cleanup(Val_unit), Val_unit);
  EXPECT_EQ(entry().tick_thread_running, 0);
  EXPECT_EQ(entry().tick_thread_stop.load(), 0u);

  velk_recorder_start();
  create_and_join_one();
  ASSERT_EQ(entry().tick_thread_running, 1);
  const pid_t new_tid = kernel_tid_of(entry().tick_thread_id);
  EXPECT_GT(new_tid, 0);
  EXPECT_NE(new_tid, old_tid) << "no new tick thread";
  // The fresh tick thread found its stop flag clear: it ticks.
  {
    velk::Blocking section;
    EXPECT_NE(velk_recorder_wait_for(0, VELK_EV_INTERRUPT_SELF, -1, 5000), static_cast<size_t>(-1))
        << "the new tick thread makes no requests";
  }
  velk_recorder_stop();
}

TEST_F(TickInternalTest, CreationKeepsTheCallersSignalMaskAndTheTickThreadBlocksEverySignal) {
  ASSERT_EQ(kernel_tid_of(pthread_self()), gettid_now()) << "cannot find kernel thread ids";
  // A distinctive mask: SIGUSR2 blocked, SIGUSR1 not.
  sigset_t usr2, saved;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &saved);
  const sigset_t before = current_mask();
  std::atomic<bool> created_mask_ok{false};
  velk_recorder_start();
  Roots<1> t;
  t[0] = spawn([&] { created_mask_ok = same_mask(current_mask(), before); });
  EXPECT_TRUE(same_mask(current_mask(), before)) << "creation changed the caller's mask";
  ASSERT_EQ(entry().tick_thread_running, 1);
  // While a new thread starts up, its mask may still be the one its start-up code set: look at
  // the tick thread's mask once both new threads run their own code.
  EXPECT_TRUE(wait_for_bound_threads(2));
  velk_recorder_stop();
  const pid_t tick_tid = kernel_tid_of(entry().tick_thread_id);
  ASSERT_GT(tick_tid, 0);
  uint64_t blocked = 0;
  ASSERT_TRUE(kernel_blocked_mask(tick_tid, &blocked));
  EXPECT_EQ(blocked & all_blockable_signals(), all_blockable_signals())
      << std::hex << "the tick thread's mask is " << blocked;
  lib().join(t[0]);
  // The new thread was started after the mask had been put back.
  EXPECT_TRUE(created_mask_ok.load()) << "the created thread did not get its creator's mask";
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// ---- Failed creations ---------------------------------------------------------------------------

struct FailedStart {
  const char *name;
  unsigned skip; // pthread_create calls that succeed before the failing one
  int tick_running_after;
};

void PrintTo(const FailedStart &row, std::ostream *os) {
  *os << row.name;
}

class FailedStartTest : public TickInternalTest, public testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStartTest, RaisesThreadCreateAndLeavesTheRingAsItWas) {
  const FailedStart &row = GetParam();
  velk_thread_t self = own_record();
  ASSERT_EQ(ring_size(), 1);
  const ThreadResources resources = thread_resources();
  velk_gc_collect();
  const intnat blocks = stat_blocks();
  const uintnat next_id = thread_next_id.load();
  const sigset_t mask = current_mask();

  const std::string raised = raised_text([&] {
    value clos = velk::closure([](value) { return Val_unit; });
    arm_posix_failure(PosixCall::pthread_create, EAGAIN, row.skip, 1, Caller::any);
    lib().thread_new(clos);
  });
  disarm_posix_failures();

  EXPECT_EQ(posix_failures_hit(PosixCall::pthread_create), 1u);
  EXPECT_THAT(raised, HasSubstr("Thread.create"));
  EXPECT_EQ(ring_size(), 1);
  EXPECT_TRUE(velk_thread_ring_is_consistent(0));
  EXPECT_EQ(entry().active_thread, self);
  EXPECT_EQ(entry().tick_thread_running, row.tick_running_after);
  EXPECT_TRUE(same_mask(current_mask(), mask));
  EXPECT_EQ(thread_resources(), resources) << "the record of the failed thread was kept";
  if (row.tick_running_after == 0) {
    EXPECT_EQ(thread_next_id.load(), next_id) << "a descriptor was made for nothing";
  }
  // The tick thread's arguments and the dropped descriptor's event go back too.
  velk_gc_collect();
  EXPECT_TRUE(wait_until([&] { return stat_blocks() == blocks; }))
      << stat_blocks() - blocks << " native blocks leaked";

  // The next creation works.
  std::atomic<bool> ran{false};
  Roots<1> t;
  t[0] = spawn([&] { ran = true; });
  lib().join(t[0]);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(entry().tick_thread_running, 1);
}

INSTANTIATE_TEST_SUITE_P(Creations, FailedStartTest,
                         testing::Values(FailedStart{"OfTheTickThread", 0, 0},
                                         FailedStart{"OfTheNewThread", 1, 1}),
                         [](const testing::TestParamInfo<FailedStart> &info) {
                           return std::string(info.param.name);
                         });

// The descriptor of a new thread cannot be made once its record is already in the ring.
struct FailedDescriptor {
  const char *name;
  std::function<void()> arm;
  std::function<unsigned()> hits;
  const char *raised;
};

void PrintTo(const FailedDescriptor &row, std::ostream *os) {
  *os << row.name;
}

class FailedDescriptorTest : public TickInternalTest,
                             public testing::WithParamInterface<FailedDescriptor> {};

TEST_P(FailedDescriptorTest, TakesTheRecordOutOfTheRingAndRaises) {
  const FailedDescriptor &row = GetParam();
  start_tick_thread(); // the creation below makes no tick thread and none of its arguments
  velk_thread_t self = own_record();
  ASSERT_EQ(ring_size(), 1);
  const ThreadResources resources = thread_resources();
  velk_gc_collect();
  const intnat blocks = stat_blocks();
  const uintnat next_id = thread_next_id.load();

  std::atomic<bool> ran{false};
  const std::string raised = raised_text([&] {
    value clos = velk::closure([&](value) {
      ran = true;
      return Val_unit;
    });
    // Armed last: only the creation's own allocations and event count.
    row.arm();
    lib().thread_new(clos);
  });
  velk_fault_disarm_all();
  disarm_posix_failures();

  EXPECT_EQ(row.hits(), 1u);
  EXPECT_THAT(raised, HasSubstr(row.raised));
  EXPECT_EQ(ring_size(), 1) << "the record without descriptor stayed in the ring";
  EXPECT_TRUE(velk_thread_ring_is_consistent(0));
  EXPECT_EQ(entry().active_thread, self);
  EXPECT_EQ(thread_resources(), resources);
  EXPECT_EQ(thread_next_id.load(), next_id) << "an id was drawn although no descriptor exists";
  velk_gc_collect();
  EXPECT_EQ(stat_blocks(), blocks) << "native blocks leaked";
  EXPECT_FALSE(ran.load());

  // The domain goes on: threads are created and joined as before.
  create_and_join_one();
  EXPECT_EQ(ring_size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Events, FailedDescriptorTest,
    testing::Values(
        // The record is the creation's first native allocation, the event its second.
        FailedDescriptor{"EventMemory", [] { velk_fault_arm(VELK_FAULT_STAT_ALLOC_NOEXC, 1, 1); },
                         [] { return velk_fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC); },
                         "Out_of_memory"},
        FailedDescriptor{
            "EventMutex", [] { arm_posix_failure(PosixCall::pthread_mutex_init, EAGAIN); },
            [] { return posix_failures_hit(PosixCall::pthread_mutex_init); }, "Thread.create"},
        FailedDescriptor{
            "EventCondition", [] { arm_posix_failure(PosixCall::pthread_cond_init, EAGAIN); },
            [] { return posix_failures_hit(PosixCall::pthread_cond_init); }, "Thread.create"}),
    [](const testing::TestParamInfo<FailedDescriptor> &info) {
      return std::string(info.param.name);
    });

// The count that the EventMemory row relies on: making a record takes one native allocation.
TEST_F(TickInternalTest, ARecordTakesOneNativeAllocation) {
  velk_fault_arm(VELK_FAULT_STAT_ALLOC_NOEXC, 0, 1);
  EXPECT_EQ(velk_thread_new_info(), nullptr);
  velk_fault_arm(VELK_FAULT_STAT_ALLOC_NOEXC, 1, 1);
  velk_thread_t th = velk_thread_new_info();
  EXPECT_EQ(velk_fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC), 1u);
  velk_fault_disarm_all();
  ASSERT_NE(th, nullptr) << "a record takes more than one native allocation";
  velk_thread_free_info(th);
}

// ---- The active thread at a thread's end --------------------------------------------------------

TEST_F(TickInternalTest, AnEndingActiveThreadHandsTheDomainToTheNextRecord) {
  velk_thread_t self = own_record();
  ASSERT_EQ(entry().active_thread, self);
  std::atomic<velk_thread_t> ending{nullptr};
  std::atomic<bool> finished{false};
  Roots<1> t;
  t[0] = spawn([&] {
    ending = entry().active_thread;
    finished = true;
  });
  {
    // The thread runs and ends while this one is in its section: it is the active thread then.
    velk::Blocking section;
    st_masterlock *m = &entry().thread_lock;
    auto lock_is_free = [&] {
      pthread_mutex_lock(&m->lock);
      bool free = !m->busy;
      pthread_mutex_unlock(&m->lock);
      return free;
    };
    // Once it has finished its closure, the lock is free again only when it is gone.
    ASSERT_TRUE(wait_until([&] { return finished.load() && lock_is_free(); }));
    pthread_mutex_lock(&m->lock);
    EXPECT_NE(ending.load(), self);
    EXPECT_NE(ending.load(), nullptr);
    EXPECT_EQ(entry().active_thread, self) << "the domain still names the ended record";
    // The domain state holds this thread's context again, not the freed record's.
    EXPECT_EQ(velk_state->current_stack, self->current_stack);
    EXPECT_EQ(velk_state->local_roots, self->local_roots);
    EXPECT_EQ(velk_state->c_stack, self->c_stack);
    EXPECT_EQ(self->next, self);
    EXPECT_EQ(self->prev, self);
    pthread_mutex_unlock(&m->lock);
  }
  lib().join(t[0]);
}

TEST_F(TickInternalTest, TheLastRecordOfADomainClearsTheActiveThreadAndStopsTheTickThread) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("domain " + std::to_string(round));
    std::atomic<int> dom{-1};
    std::atomic<int> running_before{-1}, running_after{-1};
    velk_domain_handle *h = velk_domain_spawn(velk::closure([&](value) {
      dom = velk_state->id;
      running_before = entry(velk_state->id).tick_thread_running;
      create_and_join_one();
      running_after = entry(velk_state->id).tick_thread_running;
      return Val_unit;
    }));
    velk_domain_join(h);
    ASSERT_GT(dom.load(), 0);
    // A domain that reuses a slot starts without a tick thread and gets a fresh one.
    EXPECT_EQ(running_before.load(), 0);
    EXPECT_EQ(running_after.load(), 1);
    EXPECT_EQ(entry(dom).active_thread, nullptr);
    EXPECT_EQ(entry(dom).tick_thread_running, 0);
    EXPECT_EQ(entry(dom).tick_thread_stop.load(), 0u);
  }
}

// ---- Interrupts and yields
// ------------------------------------------------------------------------

TEST_F(TickInternalTest, ARequestConsumedTwiceYieldsOnce) {
  Event gate;
  std::atomic<int> stage{0};
  Roots<1> t;
  t[0] = spawn([&] {
    stage = 1;
    gate.wait_blocking();
    stage = 2;
  });
  // From here on nobody but this test writes the request word.
  velk_thread_cleanup(Val_unit);
  ASSERT_TRUE(wait_until([] { return waiters() == 1; }));
  const int self = velk_recorder_thread_number();
  velk_recorder_start();
  velk_state->requested_external_interrupt.store(1);
  velk_thread_interrupt_hook(); // the waiter runs up to its gate, then gives the domain back
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(velk_state->requested_external_interrupt.load(), 0u);
  gate.set();
  ASSERT_TRUE(wait_until([] { return waiters() == 1; })); // it waits to leave its section
  velk_thread_interrupt_hook(); // the request is used up: the waiter keeps waiting
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(waiters(), 1u);
  velk_recorder_stop();
  EXPECT_EQ(count_of(recorded(), VELK_EV_RELEASE_DOMAIN_LOCK, self), 1u);
  lib().join(t[0]);
  EXPECT_EQ(stage.load(), 2);
}

TEST_F(TickInternalTest, AHookWithoutARequestOrWithoutAWaiterKeepsTheDomain) {
  create_and_join_one();
  velk_thread_cleanup(Val_unit);
  const int self = velk_recorder_thread_number();
  velk_recorder_start();
  for (uintnat request : {0u, 1u}) {
    velk_state->requested_external_interrupt.store(request);
    velk_thread_interrupt_hook();
    EXPECT_EQ(velk_state->requested_external_interrupt.load(), 0u);
  }
  velk_recorder_stop();
  const std::vector<velk_event> events = recorded();
  EXPECT_EQ(count_of(events, VELK_EV_RELEASE_DOMAIN_LOCK, self), 0u);
  EXPECT_EQ(count_of(events, VELK_EV_MEMPROF_ENTER_THREAD, self), 0u) << "a state was restored";
  EXPECT_EQ(entry().active_thread, own_record());
}

TEST_F(TickInternalTest, TheHookOnTheBackupThreadLeavesTheRequestForTheRunningThread) {
  create_and_join_one();
  velk_thread_cleanup(Val_unit);
  velk_poll(); // the last tick's interrupt, if any, is served here
  velk_recorder_start();
  {
    // Outside managed code the domain's interrupts are served by its backup thread.
    velk::Blocking section;
    velk_state->requested_external_interrupt.store(1);
    velk_interrupt_self();
    size_t at = velk_recorder_wait_for(0, VELK_EV_EXTERNAL_INTERRUPT_HOOK, -1, 5000);
    ASSERT_NE(at, static_cast<size_t>(-1)) << "the backup thread did not run the hook";
    velk_event ev;
    ASSERT_EQ(velk_recorder_events(at, &ev, 1), 1u);
    EXPECT_EQ(ev.arg, 1u) << "the hook ran on a thread other than the backup thread";
  }
  // Taking the domain back waited for the backup thread to give it up.
  velk_recorder_stop();
  EXPECT_EQ(velk_state->requested_external_interrupt.load(), 1u);
  velk_thread_interrupt_hook();
  EXPECT_EQ(velk_state->requested_external_interrupt.load(), 0u);
}

TEST_F(TickInternalTest, AYieldWithAWaitingThreadHandsOverBeforeItReturns) {
  std::atomic<bool> ran{false};
  OwnState own(7);
  Roots<1> t;
  t[0] = spawn([&] { ran = true; });
  velk_thread_cleanup(Val_unit); // no tick may hand the domain over instead
  ASSERT_TRUE(wait_until([] { return waiters() == 1; }));
  EXPECT_EQ(velk_thread_yield(Val_unit), Val_unit);
  EXPECT_TRUE(ran.load()) << "the waiting thread did not run during the yield";
  EXPECT_EQ(entry().active_thread, own_record());
  EXPECT_EQ(own.check(), "");
  EXPECT_EQ(waiters(), 0u);
  lib().join(t[0]);
}

} // namespace

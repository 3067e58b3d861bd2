// SPDX-License-Identifier: MIT
// The domain lock and the backup-thread marks under contention: the lock excludes every other
// holder, the collector among them while it holds several domains' locks at once; a forked
// child makes it usable whatever the parent's threads were doing with it; an interrupt asked for
// while the domain is outside managed code is served, whoever of the requester and the domain
// gets there first, and the backup thread never serves while the domain runs managed code, nor
// once the domain has come back while it waited for the lock, and a domain that ends while its
// backup thread waits for the lock gives the lock back, so waking it, before it stops it; a wait
// for the lock keeps errno.
// The mark is the domain's own (velk_bt_exit_velk .. velk_bt_enter_velk), answered so between
// the calls, and the give-back and the take carry it to and from the word that the backup thread
// watches: the windows between a mark and its give-back, and between the collector's take and
// its give-back, have cases of their own, as has each order of the calls the interface allows.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "posix_faults.hpp"
#include "runtime_test.hpp"

namespace {

using velk::rt_test::Domain;
using velk::test::Event;

// The services of velk_domain_external_interrupt_hook (count_service), counted for each test.
struct Served {
  std::atomic<int> on_backup_thread{0};
  std::atomic<int> at_safepoint{0};
  std::atomic<bool> wrong_state{false};
  std::atomic<bool> domain_in_managed_code{false};
  int total() { return on_backup_thread.load() + at_safepoint.load(); }
  void reset() {
    on_backup_thread.store(0);
    at_safepoint.store(0);
    wrong_state.store(false);
    domain_in_managed_code.store(false);
  }
};
Served served;

void count_service() {
  if (velk_domain_lock_held_by_self() == 0)
    served.wrong_state.store(true);
  if (velk_bt_is_self() != 0) {
    // The domain's own thread cannot be running managed code: it is outside, or waiting for the
    // lock the backup thread holds.
    if (served.domain_in_managed_code.load())
      served.wrong_state.store(true);
    served.on_backup_thread.fetch_add(1);
  } else {
    served.at_safepoint.fetch_add(1);
  }
}

class DomainLock : public velk::test::RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    served.reset();
  }
  void TearDown() override {
    velk_scan_roots_hook.store(nullptr);
    velk_domain_external_interrupt_hook = nullptr;
  }
};

// ---- Exclusion ------------------------------------------------------------------------------

// Inside the critical sections of the contenders below. Plain, not atomic: under
// ThreadSanitizer a missing happens-before edge between two holders is a reported race.
long counted = 0;
std::atomic<int> holders{0};
std::atomic<bool> overlap_seen{false};
std::atomic<int> collections_of_domain_0{0};

// The collector's hook, called while it holds every live domain's lock.
void check_nobody_holds_domain_0(scanning_action, scanning_action_flags, void *,
                                 velk_domain_state *dom) {
  if (dom->id != 0)
    return;
  if (holders.load() != 0)
    overlap_seen.store(true);
  collections_of_domain_0.fetch_add(1);
}

TEST_F(DomainLock, ExcludesEveryOtherHolderTheCollectorIncluded) {
  constexpr int contenders = 3;
  constexpr int rounds = 20000;
  velk_scan_roots_hook.store(check_nobody_holds_domain_0);
  std::atomic<bool> contenders_done{false};
  Event collecting;
  // Another domain collects again and again: each collection takes its own lock and domain 0's.
  Domain collector([&] {
    for (int i = 0; !contenders_done.load() || i < 10; ++i) {
      velk_alloc(16, 0);
      velk_gc_collect();
      if (i == 0)
        collecting.set();
    }
  });
  ASSERT_TRUE(collecting.wait_blocking());
  std::vector<std::thread> threads;
  {
    // Domain 0's own thread stands aside for the whole run.
    velk::Blocking outside;
    for (int t = 0; t < contenders; ++t)
      threads.emplace_back([] {
        velk_init_domain_self(0);
        for (int i = 0; i < rounds; ++i) {
          velk_acquire_domain_lock();
          if (holders.fetch_add(1) != 0)
            overlap_seen.store(true);
          ++counted;
          holders.fetch_sub(1);
          velk_release_domain_lock();
        }
      });
    for (std::thread &t : threads)
      t.join();
    contenders_done.store(true);
  }
  collector.join();
  EXPECT_FALSE(overlap_seen.load());
  EXPECT_EQ(counted, long(contenders) * rounds);
  EXPECT_GE(collections_of_domain_0.load(), 10);
  EXPECT_TRUE(velk_domain_lock_held_by_self());
}

using DomainLockDeathTest = DomainLock;

TEST_F(DomainLockDeathTest, ReleasingALockAnotherThreadHoldsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread t([] {
          velk_init_domain_self(0);
          velk_release_domain_lock(); // domain 0's own thread holds it
        });
        t.join();
      },
      "velk_release_domain_lock: the calling thread does not hold the lock of domain 0");
}

// ---- errno ----------------------------------------------------------------------------------

// A thread that finds the lock held sleeps in a system call, which sets errno when it returns
// at once (the word changed under it, a signal came). Native code reads errno after runtime
// calls, so the wait leaves it as the caller had it.
struct FutexError {
  const char *name;
  int error;
};

class DomainLockErrno : public DomainLock, public ::testing::WithParamInterface<FutexError> {};

TEST_P(DomainLockErrno, AWaitForTheLockLeavesTheCallersErrno) {
  using velk::test::PosixCall;
  velk::test::arm_posix_failure(PosixCall::futex, GetParam().error);
  std::atomic<int> errno_after{0};
  std::thread waiter([&] {
    velk_init_domain_self(0);
    errno = EDOM;
    velk_acquire_domain_lock(); // domain 0's own thread holds it
    errno_after.store(errno);
    velk_release_domain_lock();
  });
  // The waiter's first sleep has failed: it is waiting for the lock.
  ASSERT_TRUE(
      velk::test::wait_until([] { return velk::test::posix_failures_hit(PosixCall::futex) == 1; }));
  velk::blocking([&] { waiter.join(); });
  EXPECT_EQ(errno_after.load(), EDOM);
  velk::test::disarm_posix_failures();
}

INSTANTIATE_TEST_SUITE_P(Errors, DomainLockErrno,
                         ::testing::Values(FutexError{"WordChanged", EAGAIN},
                                           FutexError{"Interrupted", EINTR}),
                         [](const ::testing::TestParamInfo<FutexError> &info) {
                           return std::string(info.param.name);
                         });

// ---- Fork -----------------------------------------------------------------------------------

TEST_F(DomainLock, AForkedChildMakesTheLockFreeWhateverTheParentsThreadsDid) {
  // A thread of the parent waits for domain 0's lock, which this thread holds, while it forks:
  // the lock may be marked as having a sleeper, who does not exist in the child.
  Event about_to_wait;
  std::atomic<bool> got_it{false};
  std::thread waiter([&] {
    velk_init_domain_self(0);
    about_to_wait.set();
    velk_acquire_domain_lock();
    got_it.store(true);
    velk_release_domain_lock();
  });
  ASSERT_TRUE(about_to_wait.wait());
  velk_atfork_hook = [] {
    alarm(30); // a child that cannot take the lock again dies by the alarm
    velk_reset_domain_lock();
    if (velk_domain_lock_held_by_self())
      _exit(10);
    velk_acquire_domain_lock();
  };
  pid_t pid = velk_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    for (int i = 0; i < 100 && code == 0; ++i) {
      velk_enter_blocking_section();
      if (velk_domain_lock_held_by_self())
        code = 11;
      velk_leave_blocking_section();
      if (!velk_domain_lock_held_by_self())
        code = 12;
    }
    _exit(code);
  }
  velk_atfork_hook = nullptr;
  int status = 0;
  velk::blocking([&] {
    waitpid(pid, &status, 0);
    waiter.join();
  });
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(got_it.load());
}

// ---- The mark --------------------------------------------------------------------------------

// velk_bt_is_in_blocking_section between the calls, asked by the caller and by another thread of
// the domain that the caller hands the question to: the mark changes at velk_bt_exit_velk and
// velk_bt_enter_velk, not at the give-back and the take that carry it to and from the word. Each
// row is an order of the calls that the interface allows, and ends with the caller holding the
// lock of a domain in managed code.
struct MarkStep {
  void (*call)();
  int answer; // after the call
};

struct MarkRow {
  const char *name;
  std::vector<MarkStep> steps;
};

class DomainLockMark : public DomainLock, public ::testing::WithParamInterface<MarkRow> {};

int asked_by_another_thread() {
  std::atomic<int> answer{-1};
  std::thread asker([&] {
    velk_init_domain_self(0);
    answer.store(velk_bt_is_in_blocking_section());
  });
  asker.join();
  return answer.load();
}

TEST_P(DomainLockMark, IsAnsweredBetweenTheCalls) {
  velk_domain_external_interrupt_hook = count_service;
  EXPECT_EQ(velk_bt_is_in_blocking_section(), 0);
  size_t i = 0;
  for (const MarkStep &step : GetParam().steps) {
    step.call();
    EXPECT_EQ(velk_bt_is_in_blocking_section(), step.answer) << "after step " << i;
    EXPECT_EQ(asked_by_another_thread(), step.answer) << "after step " << i;
    ++i;
  }
  EXPECT_TRUE(velk_domain_lock_held_by_self());
  // No cue is left in the word: a request now waits for the holder's safepoint.
  velk_interrupt_self();
  velk_poll();
  EXPECT_EQ(served.at_safepoint.load(), 1);
  EXPECT_EQ(served.on_backup_thread.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DomainLockMark,
    ::testing::Values(
        MarkRow{"BlockingSection",
                {{velk_bt_exit_velk, 1},
                 {velk_release_domain_lock, 1},
                 {velk_bt_enter_velk, 0},
                 {velk_acquire_domain_lock, 0}}},
        // The mark taken back before any give-back: the word never carries it.
        MarkRow{"MarkTakenBackWhileHolding",
                {{velk_bt_exit_velk, 1},
                 {velk_bt_enter_velk, 0},
                 {velk_release_domain_lock, 0},
                 {velk_acquire_domain_lock, 0}}},
        // The lock given back first, then the domain marked without it.
        MarkRow{"MarkAfterTheGiveBack",
                {{velk_release_domain_lock, 0},
                 {velk_bt_exit_velk, 1},
                 {velk_bt_enter_velk, 0},
                 {velk_acquire_domain_lock, 0}}},
        // Taken back while marked (the lock does not care), then unmarked while holding.
        MarkRow{"TakenWhileMarked",
                {{velk_bt_exit_velk, 1},
                 {velk_release_domain_lock, 1},
                 {velk_acquire_domain_lock, 1},
                 {velk_bt_enter_velk, 0}}}),
    [](const ::testing::TestParamInfo<MarkRow> &info) { return std::string(info.param.name); });

// Marking twice and unmarking what is not marked are fatal, whatever the lock's state between.
struct MarkMisuseRow {
  const char *name;
  std::vector<void (*)()> calls;
  const char *message;
};

class DomainLockMarkDeathTest : public DomainLock,
                                public ::testing::WithParamInterface<MarkMisuseRow> {};

TEST_P(DomainLockMarkDeathTest, IsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        for (void (*call)() : GetParam().calls)
          call();
      },
      GetParam().message);
}

constexpr const char *already_outside =
    "velk_bt_exit_velk: domain 0 is already outside managed code";
constexpr const char *not_outside = "velk_bt_enter_velk: domain 0 is not outside managed code";

INSTANTIATE_TEST_SUITE_P(
    Rows, DomainLockMarkDeathTest,
    ::testing::Values(
        MarkMisuseRow{"ExitTwiceHolding", {velk_bt_exit_velk, velk_bt_exit_velk}, already_outside},
        MarkMisuseRow{"ExitAgainAfterTheGiveBack",
                      {velk_bt_exit_velk, velk_release_domain_lock, velk_bt_exit_velk},
                      already_outside},
        MarkMisuseRow{"ExitTwiceWithoutTheLock",
                      {velk_release_domain_lock, velk_bt_exit_velk, velk_bt_exit_velk},
                      already_outside},
        MarkMisuseRow{"EnterUnmarked", {velk_bt_enter_velk}, not_outside},
        MarkMisuseRow{
            "EnterTwice",
            {velk_bt_exit_velk, velk_release_domain_lock, velk_bt_enter_velk, velk_bt_enter_velk},
            not_outside}),
    [](const ::testing::TestParamInfo<MarkMisuseRow> &info) {
      return std::string(info.param.name);
    });

// ---- Interrupts while outside managed code ---------------------------------------------------

TEST_F(DomainLock, ARequestMadeBeforeTheDomainGoesOutsideIsServedOutside) {
  velk_domain_external_interrupt_hook = count_service;
  for (int i = 1; i <= 50; ++i) {
    // Requested in managed code; the blocking section skips its safepoint, so only the mark's
    // own look at the request can get it served before the domain comes back.
    velk_interrupt_self();
    velk_enter_blocking_section_no_pending();
    bool done = velk::test::wait_until([&] { return served.total() == i; });
    velk_leave_blocking_section();
    ASSERT_TRUE(done) << "request " << i << " was not served";
  }
  EXPECT_EQ(served.on_backup_thread.load(), 50);
  EXPECT_FALSE(served.wrong_state.load());
}

TEST_F(DomainLock, ARequestMadeWhileTheDomainIsOutsideIsServedOutside) {
  velk_domain_external_interrupt_hook = count_service;
  Event outside, release;
  std::thread requester([&] {
    velk_init_domain_self(0);
    outside.wait();
    for (int i = 1; i <= 50; ++i) {
      velk_interrupt_self();
      if (!velk::test::wait_until([&] { return served.total() == i; }))
        break;
    }
    release.set();
  });
  velk::blocking([&] {
    outside.set();
    release.wait();
  });
  requester.join();
  EXPECT_EQ(served.on_backup_thread.load(), 50);
  EXPECT_FALSE(served.wrong_state.load());
}

// The collector takes the lock of a domain outside managed code, and its take clears the cue: a
// request made while it holds the lock wakes nobody. The collector's give-back sets the cue again
// from the domain's mark, sees the request, and wakes the backup thread for it.
// Armed once domain 0 is outside: the first collection by another domain after that scans it
// while holding its lock (domain 0's own collections, and the collector stress mode's, go by).
std::atomic<bool> scan_of_domain_0_armed{false};
velk::test::Event *collector_scans_domain_0 = nullptr;
velk::test::Event *requested_in_the_scan = nullptr;

void request_while_the_collector_scans(scanning_action, scanning_action_flags, void *,
                                       velk_domain_state *dom) {
  if (dom->id != 0 || velk_state->id == 0 || !scan_of_domain_0_armed.exchange(false))
    return;
  collector_scans_domain_0->set();
  requested_in_the_scan->wait();
}

TEST_F(DomainLock, ARequestWhileTheCollectorHoldsTheLockOfADomainOutsideIsServedOutside) {
  velk_domain_external_interrupt_hook = count_service;
  Event outside, scanning, requested;
  collector_scans_domain_0 = &scanning;
  requested_in_the_scan = &requested;
  velk_scan_roots_hook.store(request_while_the_collector_scans);
  std::thread requester([&] {
    velk_init_domain_self(0);
    scanning.wait();
    velk_interrupt_self(); // domain 0 is outside, its lock the collector's
    requested.set();
  });
  Domain collector([&] {
    outside.wait_blocking();
    velk_gc_collect();
  });
  bool done = velk::blocking([&] {
    scan_of_domain_0_armed.store(true);
    outside.set();
    return velk::test::wait_until([] { return served.total() == 1; });
  });
  requester.join();
  collector.join();
  EXPECT_TRUE(done) << "the request made during the collection was not served";
  EXPECT_EQ(served.on_backup_thread.load(), 1);
  EXPECT_FALSE(served.wrong_state.load());
}

// A request that finds no cue in the word, made in each window of the calls that the interface
// allows: between velk_bt_exit_velk and the give-back (the caller still holds the lock, and
// nobody can serve it: the give-back that sets the cue sees the request and wakes the backup
// thread for it), or with the mark made after the give-back by a thread that no longer holds the
// lock, which sets the cue itself (before the mark: the mark finds the request; after it: the
// request finds the cue). Each is served by the backup thread.
struct RequestWindowRow {
  const char *name;
  std::vector<void (*)()> calls; // ending with the lock given back and the domain marked
};

class DomainLockRequestWindow : public DomainLock,
                                public ::testing::WithParamInterface<RequestWindowRow> {};

TEST_P(DomainLockRequestWindow, IsServedOutside) {
  velk_domain_external_interrupt_hook = count_service;
  // Rounds: after the first, the backup thread is mostly asleep when the request comes, so that
  // only a wake-up gets it served.
  for (int i = 1; i <= 20; ++i) {
    for (void (*call)() : GetParam().calls) {
      call();
      if (velk_domain_lock_held_by_self()) {
        EXPECT_EQ(served.total(), i - 1) << "served while the caller held the lock";
      }
    }
    EXPECT_EQ(velk_bt_is_in_blocking_section(), 1);
    bool done = velk::test::wait_until([&] { return served.total() == i; });
    velk_bt_enter_velk();
    velk_acquire_domain_lock();
    ASSERT_TRUE(done) << "request " << i << " was not served";
  }
  EXPECT_EQ(served.on_backup_thread.load(), 20);
  EXPECT_FALSE(served.wrong_state.load());
}

INSTANTIATE_TEST_SUITE_P(
    Windows, DomainLockRequestWindow,
    ::testing::Values(
        RequestWindowRow{"BetweenTheMarkAndTheGiveBack",
                         {velk_bt_exit_velk, velk_interrupt_self, velk_release_domain_lock}},
        RequestWindowRow{"BeforeAMarkMadeWithoutTheLock",
                         {velk_release_domain_lock, velk_interrupt_self, velk_bt_exit_velk}},
        RequestWindowRow{"AfterAMarkMadeWithoutTheLock",
                         {velk_release_domain_lock, velk_bt_exit_velk, velk_interrupt_self}}),
    [](const ::testing::TestParamInfo<RequestWindowRow> &info) {
      return std::string(info.param.name);
    });

// The backup thread waits for the lock only when the word shows the cue while another thread
// holds it: after a mark made without the lock (above) while a thread that is not the domain's
// holds it. If the domain comes back meanwhile, the holder's give-back leaves no cue (the mark is
// gone), and the backup thread gives up, passing on the wake-up it may have taken from the
// domain's thread, which waits for the lock too; the request is served at the domain's next
// safepoint.
TEST_F(DomainLock, ABackupThreadWaitingForTheLockGivesWayToTheDomainComingBack) {
  using velk::test::PosixCall;
  velk_domain_external_interrupt_hook = count_service;
  Event held, marked, back;
  velk_release_domain_lock(); // unmarked: the lock free, no cue
  std::thread holder([&] {
    velk_init_domain_self(0);
    velk_acquire_domain_lock();
    held.set();
    marked.wait();
    // The first futex call from here on is the backup thread's wait for the lock: it fails at
    // once, and so tells that the backup thread waits.
    velk::test::arm_posix_failure(PosixCall::futex, EINTR);
    velk_interrupt_self(); // finds the cue: wakes the backup thread, which finds the lock held
    back.wait();
    velk_release_domain_lock();
  });
  ASSERT_TRUE(held.wait());
  velk_bt_exit_velk(); // without the lock: the cue on the holder's word
  marked.set();
  ASSERT_TRUE(
      velk::test::wait_until([] { return velk::test::posix_failures_hit(PosixCall::futex) == 1; }));
  // The default leave hook's steps: marked back first, then the wait for the lock.
  velk_bt_enter_velk();
  back.set();
  velk_acquire_domain_lock();
  holder.join();
  EXPECT_EQ(served.total(), 0);
  velk_poll();
  EXPECT_EQ(served.at_safepoint.load(), 1);
  EXPECT_EQ(served.on_backup_thread.load(), 0);
  EXPECT_FALSE(served.wrong_state.load());
  velk::test::disarm_posix_failures();
}

// A domain that ends while its backup thread waits for the lock that the domain's own thread
// holds (another thread of the domain marked it outside without the lock, then asked for an
// interrupt): the ending thread's last give-back wakes the backup thread, which serves the
// request, and only then does the ending thread stop the backup thread and join it. Stopping it
// first would join a thread that waits for a lock its joiner holds, for ever. The perturbed
// scheduler's observer tells when the backup thread sleeps on the word, and when the slot is
// free again.
struct EndingDomain {
  std::atomic<int> id{-1};
  Event backup_thread_sleeps; // on the word of the lock that the ending thread holds
  Event ended;                // the slot is not live any more
};
EndingDomain ending;

void watch_the_ending_domain(velk_perturb_point point, uintnat arg, void *) {
  if (static_cast<int>(arg) != ending.id.load())
    return;
  if (point == VELK_PP_DL_SLEEP && velk_bt_is_self() != 0)
    ending.backup_thread_sleeps.set();
  else if (point == VELK_PP_DOM_ENDED)
    ending.ended.set();
}

TEST_F(DomainLock, ADomainThatEndsWakesItsBackupThreadWaitingForTheLockBeforeStoppingIt) {
  velk_domain_external_interrupt_hook = count_service;
  velk_perturb_set_observer(watch_the_ending_domain, nullptr);
  std::atomic<bool> backup_thread_waited{false};
  // Not a Domain: its end is waited for with a bound first, and a domain that never ends is
  // left unjoined, so that the case fails instead of hanging.
  velk_domain_handle *handle = velk_domain_spawn(velk::closure([&](value) {
    const int id = velk_state->id;
    ending.id.store(id);
    std::thread other([id] {
      velk_init_domain_self(id);
      velk_bt_exit_velk();   // without the lock: the cue on the word that the ending thread holds
      velk_interrupt_self(); // finds the cue: wakes the backup thread, which finds the lock held
    });
    other.join();
    backup_thread_waited.store(ending.backup_thread_sleeps.wait());
    return Val_unit; // ends holding the lock, the backup thread waiting for it
  }));
  const bool ended = ending.ended.wait_blocking();
  velk_perturb_set_observer(nullptr, nullptr);
  ASSERT_TRUE(ended) << "the domain's thread never ended: it waits for its backup thread, which "
                        "waits for the lock that thread holds";
  velk_domain_join(handle);
  EXPECT_TRUE(backup_thread_waited.load());
  EXPECT_EQ(served.on_backup_thread.load(), 1);
  EXPECT_EQ(served.at_safepoint.load(), 0);
  EXPECT_FALSE(served.wrong_state.load());
}

TEST_F(DomainLock, EveryRequestIsServedWhileTheDomainGoesInAndOut) {
  // The requester and the domain race: each request finds the domain outside (the backup thread
  // serves it, perhaps claiming the lock just as the domain comes back) or inside (the domain
  // serves it at the safepoint of its next blocking section). None may be lost.
  constexpr int requests = 10000;
  velk_domain_external_interrupt_hook = count_service;
  std::atomic<bool> done{false};
  std::atomic<int> lost_at{0};
  std::atomic<unsigned> spin{0};
  std::thread requester([&] {
    velk_init_domain_self(0);
    for (int i = 1; i <= requests; ++i) {
      velk_interrupt_self();
      if (!velk::test::wait_until([&] { return served.total() >= i; })) {
        lost_at.store(i);
        break;
      }
    }
    done.store(true);
  });
  for (unsigned i = 0; !done.load(); ++i) {
    served.domain_in_managed_code.store(false);
    velk_enter_blocking_section();
    // Outside for a while that varies from one round to the next (up to some microseconds), so
    // that the backup thread gets to serve, and to claim the lock just as the domain returns.
    for (unsigned k = 0; k < i * 7919 % 8192; ++k)
      spin.store(k, std::memory_order_relaxed);
    velk_leave_blocking_section();
    if (velk_bt_is_in_blocking_section() != 0)
      served.wrong_state.store(true);
    served.domain_in_managed_code.store(true);
  }
  served.domain_in_managed_code.store(false);
  velk::blocking([&] { requester.join(); });
  EXPECT_EQ(lost_at.load(), 0) << "a request was never served";
  EXPECT_EQ(served.total(), requests);
  EXPECT_FALSE(served.wrong_state.load());
}

} // namespace

// SPDX-License-Identifier: MIT
// Explicit yields through the loaded library: with nobody waiting a yield only runs the pending
// actions; with a waiting thread it hands the domain over and comes back with the caller's own
// state; signals that arrive meanwhile are left for the caller's next safepoint.
#include <signal.h>

#include <atomic>
#include <functional>
#include <vector>

#include "lifecycle_support.hpp"

namespace {

using namespace velk::test;
using namespace velk::test::lifecycle;

class YieldTest : public ThreadsTest {
protected:
  void TearDown() override { velk_install_signal_handler(SIGUSR1, Val_unit); }

  // Counts the runs of a managed handler of SIGUSR1.
  void count_sigusr1() {
    velk_install_signal_handler(SIGUSR1, velk::closure([this](value) {
                                  handled_.fetch_add(1);
                                  return Val_unit;
                                }));
  }
  std::atomic<int> handled_{0};
};

TEST_F(YieldTest, WithNobodyWaitingRunsPendingActionsAndKeepsTheDomain) {
  count_sigusr1();
  OwnState own(1);
  raise(SIGUSR1);
  velk_recorder_start();
  EXPECT_EQ(lib().yield(Val_unit), Val_unit);
  velk_recorder_stop();
  EXPECT_EQ(handled_.load(), 1) << "the yield did not run the pending signal handler";
  const std::vector<velk_event> events = recorded();
  EXPECT_GE(count_of(events, VELK_EV_PROCESS_PENDING_ACTIONS), 1u);
  // No hand-over: the domain lock stayed held and no state was restored.
  EXPECT_EQ(count_of(events, VELK_EV_RELEASE_DOMAIN_LOCK), 0u);
  EXPECT_EQ(count_of(events, VELK_EV_ACQUIRE_DOMAIN_LOCK), 0u);
  EXPECT_EQ(count_of(events, VELK_EV_MEMPROF_ENTER_THREAD), 0u);
  EXPECT_EQ(own.check(), "");
}

// How the waiting thread comes to wait for the master lock.
struct Waiter {
  const char *name;
  bool leaves_a_blocking_section; // else: a new thread waiting to start
};

void PrintTo(const Waiter &waiter, std::ostream *os) {
  *os << waiter.name;
}

class YieldToAWaiterTest : public YieldTest, public testing::WithParamInterface<Waiter> {};

TEST_P(YieldToAWaiterTest, HandsTheDomainOverAndComesBackWithTheCallersState) {
  const bool from_section = GetParam().leaves_a_blocking_section;
  std::atomic<bool> in_yield{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> ran_inside_yield{false};
  Event in_section, gate;
  // Made before the waiter exists: its allocations are safepoints, where a tick could hand the
  // domain to the waiter outside any yield.
  OwnState own(1);
  Roots<1> waiter;
  waiter[0] = spawn([&] {
    if (from_section) {
      velk::Blocking section;
      in_section.set();
      gate.wait();
    }
    OwnState theirs(2); // the waiter changes the domain state while the caller is away
    ran_inside_yield = in_yield.load();
    ran = true;
  });
  if (from_section) {
    // Let the waiter into its section; it then waits for the master lock when the gate opens.
    EXPECT_TRUE(in_section.wait_blocking()) << "the waiter never entered its section";
    gate.set();
  }
  Deadline deadline;
  while (!ran.load() && !deadline.passed()) {
    in_yield = true;
    EXPECT_EQ(lib().yield(Val_unit), Val_unit);
    in_yield = false;
    const std::string wrong = own.check();
    EXPECT_EQ(wrong, "") << "the caller came back from a yield with another state";
    if (!wrong.empty())
      break;
  }
  EXPECT_TRUE(ran.load()) << "the waiter never got the domain from a yield";
  EXPECT_TRUE(ran_inside_yield.load()) << "the waiter ran outside the caller's yield";
  lib().join(waiter[0]);
  EXPECT_EQ(own.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Waiters, YieldToAWaiterTest,
                         testing::Values(Waiter{"NewThread", false},
                                         Waiter{"LeavingABlockingSection", true}),
                         [](const testing::TestParamInfo<Waiter> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(YieldTest, SignalsPendingAfterAHandOverAreLeftForTheCallersNextSafepoint) {
  count_sigusr1();
  std::atomic<bool> raised{false};
  std::atomic<int> waiter_thread{-1};
  Roots<1> waiter;
  waiter[0] = spawn([&] {
    waiter_thread = velk_recorder_thread_number();
    // Delivered here, to the holder of the master lock, while the caller waits in its yield.
    raise(SIGUSR1);
    raised = true;
  });
  const int self = velk_recorder_thread_number();
  velk_recorder_start();
  Deadline deadline;
  while (!raised.load() && !deadline.passed())
    lib().yield(Val_unit);
  velk_recorder_stop();
  ASSERT_TRUE(raised.load()) << "the waiter never got the domain from a yield";
  const std::vector<velk_event> events = recorded();
  // After the waiter took the domain, the caller marks its domain as having actions pending.
  size_t handed_over = events.size();
  for (size_t i = 0; i < events.size() && handed_over == events.size(); ++i)
    if (events[i].kind == VELK_EV_ACQUIRE_DOMAIN_LOCK && events[i].thread == waiter_thread.load())
      handed_over = i;
  ASSERT_LT(handed_over, events.size()) << "no hand-over was recorded";
  bool marked = false;
  for (size_t i = handed_over; i < events.size(); ++i)
    if (events[i].kind == VELK_EV_SET_ACTION_PENDING && events[i].thread == self &&
        events[i].arg == reinterpret_cast<uintnat>(velk_state))
      marked = true;
  EXPECT_TRUE(marked) << "the pending signal was not made an action of the caller's domain";
  // The next safepoint runs the handler.
  velk_poll();
  EXPECT_EQ(handled_.load(), 1);
  lib().join(waiter[0]);
}

} // namespace

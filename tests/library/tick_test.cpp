// SPDX-License-Identifier: MIT
// Preemption through the loaded library: the tick thread makes a thread that never blocks or
// yields (it only passes safepoints) give the domain to the threads that wait for it.
#include <atomic>
#include <chrono>

#include "lifecycle_support.hpp"

namespace {

using namespace velk::test;
using namespace velk::test::lifecycle;

class TickTest : public ThreadsTest {};

// Spins at safepoints until `done` holds; false if the deadline came first.
template <class Pred> bool spin_until(Pred done, std::chrono::seconds limit) {
  Deadline deadline(limit);
  while (!done()) {
    if (deadline.passed())
      return false;
    velk_poll();
  }
  return true;
}

TEST_F(TickTest, AThreadWaitingForTheLockGetsItFromACpuBoundThread) {
  std::atomic<bool> stop{false};
  std::atomic<bool> starved{false};
  Event spinning;
  Roots<1> spinner;
  spinner[0] = spawn([&] {
    spinning.set();
    // Never blocks, never yields: only a tick can take the domain away from this loop.
    starved = !spin_until([&] { return stop.load(); }, std::chrono::seconds(20));
  });
  // The spinner runs while this thread is in the section; leaving it means waiting for the
  // master lock that the spinner holds.
  EXPECT_TRUE(spinning.wait_blocking()) << "the spinner never started";
  EXPECT_FALSE(starved.load()) << "the spinner was never preempted";
  stop = true;
  lib().join(spinner[0]);
}

// Two CPU-bound threads: each spins until it sees the other make progress while it spins
// itself, which only a preemption of the spinning thread makes possible.
TEST_F(TickTest, CpuBoundThreadsPreemptEachOther) {
  constexpr int spinners = 2;
  std::atomic<long> progress[spinners] = {0, 0};
  std::atomic<bool> saw_other[spinners] = {false, false};
  Roots<spinners> threads;
  for (int i = 0; i < spinners; ++i) {
    threads[i] = spawn([&, i] {
      const long other_before = progress[1 - i].load();
      saw_other[i] = spin_until(
          [&] {
            progress[i].fetch_add(1);
            return progress[1 - i].load() != other_before;
          },
          std::chrono::seconds(20));
    });
  }
  for (int i = 0; i < spinners; ++i)
    lib().join(threads[i]);
  for (int i = 0; i < spinners; ++i)
    EXPECT_TRUE(saw_other[i].load()) << "spinner " << i << " was never preempted";
}

// While a tick thread runs, its requests keep coming whether or not anybody consumes them (the
// word just stays at 1), and they are paced by a sleep: it never floods the domain.
TEST_F(TickTest, InterruptRequestsKeepComingAtAPace) {
  Roots<1> descr;
  descr[0] = spawn([] {});
  lib().join(descr[0]); // the tick thread stays: this thread's record remains
  velk_recorder_start();
  size_t from = 0;
  std::vector<uint64_t> times;
  {
    velk::Blocking section;
    for (int i = 0; i < 4; ++i) {
      size_t at = velk_recorder_wait_for(from, VELK_EV_INTERRUPT_SELF, -1, 5000);
      ASSERT_NE(at, static_cast<size_t>(-1)) << "no request within 5 s";
      velk_event ev;
      ASSERT_EQ(velk_recorder_events(at, &ev, 1), 1u);
      times.push_back(ev.time_ns);
      from = at + 1;
    }
    // Nobody consumed them: the backup thread serves the domain now and leaves the word alone.
    EXPECT_EQ(velk_state->requested_external_interrupt.load(), 1u);
  }
  velk_recorder_stop();
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 20'000'000u) << "two requests less than 20 ms apart";
}

} // namespace

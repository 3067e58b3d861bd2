// SPDX-License-Identifier: MIT
// The tick period as the environment sets it when the loaded library is initialized, and the
// stop of a domain, which ends its tick thread's sleep instead of waiting it out.
//
// Each case sets VELK_TICK_MS in its own process before it initializes the library.
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "lifecycle2_support.hpp"
#include "lifecycle_support.hpp"

namespace {

using namespace velk::test;
using namespace velk::test::lifecycle;
using testing::HasSubstr;

constexpr int64_t kMs = 1'000'000;

// The runtime started and the library loaded, not yet initialized.
class TickPeriodTest : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    load_library();
  }
  // Sets the variable (or removes it) and initializes the library; returns what it printed.
  static std::string initialize_with(const std::optional<std::string> &setting) {
    if (setting)
      setenv("VELK_TICK_MS", setting->c_str(), 1);
    else
      unsetenv("VELK_TICK_MS");
    StderrCapture capture;
    lib().initialize(Val_unit);
    return capture.take();
  }
  // Starts the domain's tick thread and returns the times of `requests` consecutive interrupt
  // requests from it, waited for inside a blocking section.
  static std::vector<uint64_t> request_times(int requests) {
    Roots<1> t;
    t[0] = spawn([] {});
    lib().join(t[0]); // this thread's record remains: the tick thread stays
    velk_recorder_start();
    std::vector<uint64_t> times;
    {
      velk::Blocking section;
      size_t from = 0;
      int tick = -1;
      for (int i = 0; i < requests; ++i) {
        size_t at = velk_recorder_wait_for(from, VELK_EV_INTERRUPT_SELF, tick, 20000);
        if (at == static_cast<size_t>(-1))
          break;
        velk_event ev;
        if (velk_recorder_events(at, &ev, 1) != 1)
          break;
        tick = ev.thread;
        times.push_back(ev.time_ns);
        from = at + 1;
      }
    }
    velk_recorder_stop();
    return times;
  }
};

struct PeriodRow {
  const char *name;
  std::optional<std::string> setting; // none: the variable is not set
  int64_t period_ms;                  // the period that must be in effect
  int intervals;                      // how many request-to-request intervals to time
  bool complains;                     // a line on stderr
};

void PrintTo(const PeriodRow &row, std::ostream *os) {
  *os << row.name;
}

class TickPeriodRowTest : public TickPeriodTest, public testing::WithParamInterface<PeriodRow> {};

// A sleep never ends early unless a stop is asked, so no interval is shorter than the period;
// the whole run stays well below what any other period in the table would take. A wrongly
// accepted value shows as too short an interval (0, 5, 20) or too long a run (1001 and more).
TEST_P(TickPeriodRowTest, SetsThePeriodOrSaysWhyNotAndKeepsTheDefault) {
  const PeriodRow &row = GetParam();
  const std::string printed = initialize_with(row.setting);
  if (row.complains) {
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_THAT(printed, HasSubstr("VELK_TICK_MS"));
    EXPECT_THAT(printed, HasSubstr("\"" + *row.setting + "\""));
    EXPECT_THAT(printed, HasSubstr("from 1 to 1000"));
    EXPECT_THAT(printed, HasSubstr("default tick period of 50 ms"));
  } else {
    EXPECT_EQ(printed, "");
  }

  const std::vector<uint64_t> times = request_times(row.intervals + 1);
  ASSERT_EQ(times.size(), static_cast<size_t>(row.intervals + 1)) << "requests stopped coming";
  const int64_t period = row.period_ms * kMs;
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(int64_t(times[i] - times[i - 1]), period * 9 / 10)
        << "interval " << i << " is shorter than the period";
  const int64_t span = int64_t(times.back() - times.front());
  EXPECT_LT(span, row.intervals * period + 300 * kMs)
      << row.intervals << " intervals took " << span / kMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TickPeriodRowTest,
    testing::Values(
        PeriodRow{"Unset", std::nullopt, 50, 3, false}, PeriodRow{"Smallest", "1", 1, 10, false},
        PeriodRow{"Middle", "300", 300, 2, false}, PeriodRow{"LeadingZero", "0300", 300, 2, false},
        PeriodRow{"Largest", "1000", 1000, 2, false}, PeriodRow{"Empty", "", 50, 3, true},
        PeriodRow{"Zero", "0", 50, 3, true}, PeriodRow{"AboveRange", "1001", 50, 3, true},
        PeriodRow{"Negative", "-5", 50, 3, true}, PeriodRow{"Signed", "+5", 50, 3, true},
        PeriodRow{"NotANumber", "fast", 50, 3, true},
        PeriodRow{"TrailingUnit", "20ms", 50, 3, true},
        PeriodRow{"LeadingBlank", " 20", 50, 3, true}, PeriodRow{"Fraction", "2.5", 50, 3, true},
        PeriodRow{"Overflowing", "18446744073709551621", 50, 3, true}),
    [](const testing::TestParamInfo<PeriodRow> &info) { return std::string(info.param.name); });

// A domain whose thread started its tick thread stops without waiting out the tick thread's
// sleep: with a one-second period, the domain's whole life stays well below one period. A sleep
// cut short still ends in that cycle's request, the only one the tick thread makes; a stop that
// comes before the tick thread's first test of it leaves none.
TEST_F(TickPeriodTest, ADomainWithATickThreadStopsWithinAFractionOfThePeriod) {
  EXPECT_EQ(initialize_with("1000"), "");
  velk_recorder_start();
  const auto start = std::chrono::steady_clock::now();
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([](value) {
    lib().join(lib().thread_new(velk::closure([](value) { return Val_unit; })));
    return Val_unit;
  }));
  velk_domain_join(domain);
  const auto took = std::chrono::steady_clock::now() - start;
  velk_recorder_stop();
  EXPECT_LT(took, std::chrono::milliseconds(500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms from spawn to join";
  // Domain 0 has no tick thread: every request came from the stopped domain's.
  EXPECT_LE(count_of(recorded(), VELK_EV_INTERRUPT_SELF), 1u);
}

// Where the system refuses the tick thread's wait at once (no futex, or a sandbox that forbids
// it), the tick thread still sleeps a whole period between requests instead of asking for
// interrupts in a tight loop.
TEST_F(TickPeriodTest, ARefusedWaitStillSleepsAPeriodBetweenRequests) {
  EXPECT_EQ(initialize_with(std::nullopt), "");
  arm_posix_failure(PosixCall::futex, ENOSYS, 0, 1000000, Caller::library_only);
  const std::vector<uint64_t> times = request_times(4);
  const unsigned refused = posix_failures_hit(PosixCall::futex);
  disarm_posix_failures();
  ASSERT_EQ(times.size(), 4u) << "requests stopped coming";
  EXPECT_GE(refused, 3u) << "the tick thread's waits were not refused";
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(int64_t(times[i] - times[i - 1]), 50 * kMs * 9 / 10)
        << "interval " << i << " is shorter than the period";
}

// Where the wait is refused, a stop still ends the tick thread's sleep within a small part of the
// period: a domain's last thread, or velk_thread_cleanup, does not wait out a whole second.
TEST_F(TickPeriodTest, AStopEndsTheSleepPromptlyWhereTheWaitIsRefused) {
  EXPECT_EQ(initialize_with("1000"), "");
  arm_posix_failure(PosixCall::futex, ENOSYS, 0, 1000000, Caller::library_only);
  lib().join(spawn([] {})); // the tick thread starts and stays; its first wait is refused
  ASSERT_TRUE(velk::blocking(
      [] { return wait_until([] { return posix_failures_hit(PosixCall::futex) >= 1; }); }));
  const auto start = std::chrono::steady_clock::now();
  lib().cleanup(Val_unit);
  const auto took = std::chrono::steady_clock::now() - start;
  disarm_posix_failures();
  EXPECT_LT(took, std::chrono::milliseconds(500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms for the stop of a tick thread whose wait was refused";
}

// A storm of interruptions (EINTR: of the wait, or of the plain sleep where the wait is
// refused) does not shorten the period: each interrupted sleep goes on to the end of its period,
// so the tick thread makes no more requests than the time of the storm holds periods.
struct StormRow {
  const char *name;
  bool wait_refused; // the futex wait is refused (ENOSYS) for the whole run
  PosixCall interrupted;
};

void PrintTo(const StormRow &row, std::ostream *os) {
  *os << row.name;
}

class InterruptionStormTest : public TickPeriodTest,
                              public testing::WithParamInterface<StormRow> {};

TEST_P(InterruptionStormTest, RequestsStayAPeriodApart) {
  const StormRow &row = GetParam();
  constexpr unsigned interruptions = 20000;
  EXPECT_EQ(initialize_with(std::nullopt), "");
  lib().join(spawn([] {})); // the tick thread starts and stays
  if (row.wait_refused)
    arm_posix_failure(PosixCall::futex, ENOSYS, 0, 1000000, Caller::library_only);
  velk_recorder_start();
  const auto start = std::chrono::steady_clock::now();
  arm_posix_failure(row.interrupted, EINTR, 0, interruptions, Caller::library_only);
  const bool over = velk::blocking([&] {
    return wait_until([&] { return posix_failures_hit(row.interrupted) >= interruptions; });
  });
  const auto took = std::chrono::steady_clock::now() - start;
  velk_recorder_stop();
  disarm_posix_failures();
  ASSERT_TRUE(over) << "the tick thread's sleeps were not interrupted";
  const size_t requests = count_of(recorded(), VELK_EV_INTERRUPT_SELF);
  const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 50;
  EXPECT_LE(requests, static_cast<size_t>(periods) + 2)
      << requests << " requests in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Interruptions, InterruptionStormTest,
                         testing::Values(StormRow{"OfTheWait", false, PosixCall::futex},
                                         StormRow{"OfThePlainSleep", true, PosixCall::sleep}),
                         [](const testing::TestParamInfo<StormRow> &info) {
                           return std::string(info.param.name);
                         });

// Stopping the tick thread wakes it with a system call of its own; the caller's errno, which its
// native code may read next, is as it was, also when that call fails.
TEST_F(TickPeriodTest, StoppingTheTickThreadKeepsTheCallersErrno) {
  EXPECT_EQ(initialize_with(std::nullopt), "");
  lib().join(spawn([] {})); // the tick thread starts and stays
  arm_posix_failure(PosixCall::futex, EFAULT, 0, 1000000, Caller::library_only);
  errno = EDOM;
  lib().cleanup(Val_unit);
  const int after = errno;
  disarm_posix_failures();
  EXPECT_EQ(after, EDOM);
}

} // namespace

// SPDX-License-Identifier: MIT
// The lock statistics: off until asked for (by a call or VELK_LOCK_STATS), then counting the
// takes of each domain's lock, the waits for it, the hand-overs by their cause, the tick's
// requests and preemptions and the longest hold while somebody waited; per thread, its waits,
// readable by id while it lives (its EXITED callback included) and refused clearly after.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "events_support.hpp"
#include "lifecycle2_support.hpp"
#include "lifecycle_support.hpp"

using namespace velk::test;
using namespace velk::test::lifecycle;
using ::testing::HasSubstr;

namespace {

velk_domain_lock_stats domain_stats(int domain = 0) {
  velk_domain_lock_stats s{};
  EXPECT_EQ(observers().stats_domain(domain, &s), 0);
  return s;
}

uint64_t handovers(const velk_domain_lock_stats &s) {
  return s.handovers_blocking_section + s.handovers_yield + s.handovers_tick + s.handovers_end;
}

// Computes for at least `ns` of wall time without a safepoint: the holder keeps the lock.
void keep_the_lock_for(uint64_t ns) {
  struct timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  do
    clock_gettime(CLOCK_MONOTONIC, &t);
  while (uint64_t(t.tv_sec - t0.tv_sec) * 1000000000u + uint64_t(t.tv_nsec) - uint64_t(t0.tv_nsec) <
         ns);
}

struct SettingRow {
  const char *name;
  const char *value; // of VELK_LOCK_STATS, null: unset
  int on;
  const char *says; // on stderr, "" for nothing
};

void PrintTo(const SettingRow &row, std::ostream *os) {
  *os << row.name;
}

const SettingRow setting_rows[] = {
    {"Unset", nullptr, 0, ""},
    {"One", "1", 1, ""},
    {"Zero", "0", 0, ""},
    {"Word", "yes", 0,
     "velk: VELK_LOCK_STATS=\"yes\" is not a whole number from 0 to 1; the lock statistics stay "
     "off"},
};

class LockStatsSetting : public ::testing::TestWithParam<SettingRow> {};

// Read once, at velk_thread_initialize; on from there, the domain's start is its first take.
TEST_P(LockStatsSetting, IsReadAtInitialization) {
  const SettingRow &row = GetParam();
  if (row.value != nullptr)
    setenv("VELK_LOCK_STATS", row.value, 1);
  else
    unsetenv("VELK_LOCK_STATS");
  start_runtime();
  load_library();
  StderrCapture err;
  lib().initialize(Val_unit);
  std::string said = err.take();
  EXPECT_EQ(observers().stats_enabled(), row.on);
  EXPECT_EQ(domain_stats().takes, uint64_t(row.on));
  if (*row.says == '\0')
    EXPECT_EQ(said, "");
  else
    EXPECT_THAT(said, HasSubstr(row.says));
}

INSTANTIATE_TEST_SUITE_P(Rows, LockStatsSetting, ::testing::ValuesIn(setting_rows),
                         [](const ::testing::TestParamInfo<SettingRow> &info) {
                           return std::string(info.param.name);
                         });

class LockStatsTest : public ThreadsTest {
protected:
  void TearDown() override { observers().stats_enable(0); }
};

TEST_F(LockStatsTest, CountOnlyWhileOnAndKeepWhatTheyCounted) {
  EXPECT_EQ(observers().stats_enabled(), 0);
  { velk::Blocking section; }
  EXPECT_EQ(domain_stats().takes, 0u);
  EXPECT_EQ(observers().stats_enable(1), 0);
  EXPECT_EQ(observers().stats_enable(1), 1);
  { velk::Blocking section; }
  { velk::Blocking section; }
  EXPECT_EQ(observers().stats_enable(0), 1);
  { velk::Blocking section; }
  velk_domain_lock_stats s = domain_stats();
  EXPECT_EQ(s.takes, 2u);
  EXPECT_EQ(s.contended_takes, 0u);
  EXPECT_EQ(handovers(s), 0u) << "the main thread took its own lock back";
  EXPECT_EQ(s.longest_hold_thread_id, -1);
}

// What a thread's EXITED callback reads of its own figures, the last moment they exist.
struct AtExit {
  std::atomic<int64_t> id{-1};
  std::atomic<int> rc{-1};
  velk_thread_lock_stats stats{};
};

void read_own_figures(const velk_thread_event *ev, void *data) {
  auto at = static_cast<AtExit *>(data);
  if (ev->kind == VELK_THREAD_EXITED && ev->thread_id == at->id.load()) {
    velk_thread_lock_stats s{};
    int rc = observers().stats_thread(ev->thread_id, &s);
    at->stats = s;
    at->rc = rc;
  }
}

// The main thread keeps the lock 30 ms while a new thread waits for it: the wait, the hold that
// caused it and its holder, the hand-over at the join's blocking section, and the thread's own
// figures, read by id in its EXITED callback and refused once it has gone.
TEST_F(LockStatsTest, AWaitAndTheHoldThatCausedItAreCountedAndNamed) {
  constexpr uint64_t kept_ns = 30000000;
  observers().stats_enable(1);
  EventLog log;
  AtExit at;
  uint64_t sub;
  ASSERT_EQ(observers().subscribe(read_own_figures, VELK_EVENT_BIT(VELK_THREAD_EXITED), &at, &sub),
            0);
  Roots<1> t;
  t[0] = spawn([] {});
  const int64_t id = thread_id_of(t[0]);
  at.id = id;
  ASSERT_TRUE(log.wait_for([id](const std::vector<Seen> &seen) {
    return find_event(seen, id, VELK_THREAD_READY) < seen.size();
  }));
  ASSERT_TRUE(wait_until_other_threads_sleep()); // it waits, asleep, for the lock this one holds
  velk_thread_lock_stats waiting{};
  ASSERT_EQ(observers().stats_thread(id, &waiting), 0) << "a waiting thread has figures";
  EXPECT_EQ(waiting.waits, 0u);
  keep_the_lock_for(kept_ns);
  {
    // Outside the domain until the thread has exited: this thread then takes the lock back
    // without waiting, and the thread's hold is one that nobody waited for.
    velk::Blocking section;
    ASSERT_TRUE(log.wait_for_exit(id));
    EXPECT_EQ(observers().unsubscribe(sub), 0);
  }
  lib().join(t[0]);
  velk_domain_lock_stats s = domain_stats();
  EXPECT_GE(s.contended_takes, 1u);
  EXPECT_LE(s.contended_takes, s.takes);
  EXPECT_GE(s.wait_ns, kept_ns);
  EXPECT_GE(s.longest_wait_ns, kept_ns);
  EXPECT_LE(s.longest_wait_ns, s.wait_ns);
  EXPECT_GE(s.longest_hold_while_waited_ns, kept_ns);
  EXPECT_EQ(s.longest_hold_thread_id, thread_id_of(lib().self(Val_unit)));
  EXPECT_GE(s.handovers_blocking_section, 1u) << "the join handed the lock to the thread";
  EXPECT_GE(s.handovers_end, 1u) << "the thread's end handed it back";
  EXPECT_LE(handovers(s), s.takes);
  ASSERT_EQ(at.rc.load(), 0) << "the EXITED callback could not read the thread's figures";
  EXPECT_EQ(at.stats.domain_id, 0);
  EXPECT_EQ(at.stats.waits, 1u);
  EXPECT_GE(at.stats.wait_ns, kept_ns);
  EXPECT_EQ(at.stats.longest_wait_ns, at.stats.wait_ns);
  // The figures go once the thread's EXITED callbacks have returned, a moment after the log's.
  velk_thread_lock_stats gone{};
  EXPECT_TRUE(wait_until([&] { return observers().stats_thread(id, &gone) == ESRCH; }));
  EXPECT_EQ(observers().stats_thread(id + 1000000, &gone), EINVAL);
  EXPECT_EQ(observers().stats_thread(-1, &gone), EINVAL);
  EXPECT_EQ(observers().stats_thread(thread_id_of(lib().self(Val_unit)), &gone), 0);
  EXPECT_EQ(observers().stats_domain(-1, &s), EINVAL);
  EXPECT_EQ(observers().stats_domain(int(velk_params->max_domains), &s), EINVAL);
}

// Two threads that only compute share the domain at the ticks: each preemption is one of the
// tick thread's requests, and a hand-over by tick.
TEST(LockStatsTickTest, TickRequestsAndThePreemptionsTheyCause) {
  setenv("VELK_TICK_MS", "5", 1);
  setenv("VELK_LOCK_STATS", "1", 1);
  start_runtime();
  load_library();
  lib().initialize(Val_unit);
  auto compute = [] {
    while (domain_stats().preemptions < 2)
      velk_poll();
  };
  Roots<2> t;
  t[0] = spawn(compute);
  t[1] = spawn(compute);
  lib().join(t[0]);
  lib().join(t[1]);
  velk_domain_lock_stats s = domain_stats();
  EXPECT_GE(s.preemptions, 2u);
  EXPECT_GE(s.tick_requests, s.preemptions);
  EXPECT_GE(s.handovers_tick, 1u);
  EXPECT_LE(s.handovers_tick, s.preemptions);
}

// A reader that takes snapshots all along while two threads hand the domain back and forth
// (yields and blocking sections) only ever sees figures that agree with each other.
TEST_F(LockStatsTest, SnapshotsAgreeWhileTheFiguresChange) {
  observers().stats_enable(1);
  std::atomic<bool> stop{false};
  Roots<2> workers;
  for (int i = 0; i < 2; ++i)
    workers[i] = spawn([&] {
      while (!stop.load()) {
        lib().yield(Val_unit);
        velk::Blocking section;
      }
    });
  std::string fault;
  std::thread reader([&] {
    for (int i = 0; i < 20000 && fault.empty(); ++i) {
      velk_domain_lock_stats s = domain_stats();
      if (s.contended_takes > s.takes || handovers(s) > s.takes || s.longest_wait_ns > s.wait_ns)
        fault = "a snapshot of " + std::to_string(s.takes) + " takes, " +
                std::to_string(s.contended_takes) + " contended, " + std::to_string(handovers(s)) +
                " hand-overs";
    }
    stop = true;
  });
  {
    velk::Blocking section;
    reader.join();
  }
  lib().join(workers[0]);
  lib().join(workers[1]);
  EXPECT_EQ(fault, "");
  EXPECT_GT(domain_stats().takes, 0u);
}

} // namespace

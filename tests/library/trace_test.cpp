// SPDX-License-Identifier: MIT
// VELK_TRACE: a program that runs with it writes, at its exit, the timeline of every domain's
// master lock as trace events, with the names its threads were given; threads still running at
// the exit are closed there; a file that cannot be opened is said on stderr and the program
// goes on. (A forked child's trace of its own: fork_child_test.cpp.)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_support.hpp"
#include "trace_support.hpp"

using namespace velk::test;
using namespace velk::test::lifecycle;

namespace {

void name_thread(const char *name) {
  lib().set_current_thread_name(velk_copy_string(name));
}

// The traced program: the main thread ("main") makes two threads ("worker") that each yield
// until the other has run (so that one of them hands the lock over at a yield) and then block,
// joins them, lets a native thread ("native") register and call back, then leaves one thread
// ("stuck") blocked for good in a pipe read and exits while holding the lock.
void traced_program(const std::string &path) {
  setenv("VELK_TRACE", path.c_str(), 1);
  setenv("VELK_TICK_MS", "1000", 1); // no tick in the way of the yields
  start_runtime();
  load_library();
  lib().initialize(Val_unit);
  name_thread("main");
  static std::atomic<int> workers_ran{0};
  Roots<3> t;
  for (int i = 0; i < 2; ++i)
    t[i] = spawn([] {
      name_thread("worker");
      workers_ran.fetch_add(1);
      while (workers_ran.load() < 2)
        lib().yield(Val_unit);
      velk::Blocking section;
    });
  lib().join(t[0]);
  lib().join(t[1]);
  std::thread native([] {
    if (lib().c_register() != 1)
      _exit(3);
    velk_leave_blocking_section();
    name_thread("native");
    velk_enter_blocking_section();
    lib().c_unregister();
  });
  {
    velk::Blocking section;
    native.join();
  }
  static int never[2];
  if (pipe(never) != 0)
    _exit(4);
  Event blocked;
  t[2] = spawn([&] {
    name_thread("stuck");
    velk::Blocking section;
    blocked.set();
    char byte;
    (void)!read(never[0], &byte, 1);
  });
  blocked.wait_blocking();
  exit(0);
}

TEST(TraceTest, TheProgramsLockTimelineIsWrittenAtExitWithTheThreadsNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = scratch_path("trace.json");
  unlink(path.c_str());
  EXPECT_EXIT(traced_program(path), ::testing::ExitedWithCode(0), "");
  Trace trace = read_trace(path);
  ASSERT_EQ(trace.fault, "");
  EXPECT_EQ(trace.process_names.at(0), "domain 0");
  std::multiset<std::string> names;
  for (auto &[track, name] : trace.thread_names)
    names.insert(std::regex_replace(name, std::regex(" \\(thread [0-9]+\\)$"), ""));
  EXPECT_EQ(names, (std::multiset<std::string>{"main", "worker", "worker", "native", "stuck"}));
  EXPECT_EQ(turn_overlaps(trace, 0), "");
  for (auto &[track, name] : trace.thread_names) {
    EXPECT_NE(name.find("(thread " + std::to_string(track.second) + ")"), std::string::npos)
        << name;
    EXPECT_GE(trace.turns(track).size(), 1u) << name << " never holds the lock";
  }
  // The main thread's last turn was still under way at the exit; the stuck thread's blocking
  // section too; every wait ends where a turn of its thread begins.
  auto track_of = [&](const std::string &name) {
    for (auto &[track, n] : trace.thread_names)
      if (n.rfind(name, 0) == 0)
        return track;
    return std::pair<long, long>{-1, -1};
  };
  EXPECT_EQ(trace.turns(track_of("main ")).back().ended_by, "still held at the end");
  std::vector<Slice> stuck = trace.slices_of(track_of("stuck "), "blocking");
  ASSERT_FALSE(stuck.empty());
  EXPECT_NEAR(stuck.back().end(), trace.last_end, 0.002); // microseconds with three decimals
  for (auto &[track, name] : trace.thread_names)
    for (const Slice &wait : trace.slices_of(track, "wait")) {
      bool turn_follows = false;
      for (const Slice &turn : trace.turns(track))
        turn_follows = turn_follows || std::abs(turn.ts - wait.end()) < 0.002;
      EXPECT_TRUE(turn_follows) << name << ": a wait that ends at " << wait.end()
                                << " and no turn that begins there";
    }
  std::set<std::string> ends, takes;
  for (auto &[track, name] : trace.thread_names)
    for (const Slice &turn : trace.turns(track)) {
      ends.insert(turn.ended_by);
      takes.insert(turn.taken_after);
    }
  for (const char *cause : {"blocking section", "yield", "thread end", "still held at the end"})
    EXPECT_TRUE(ends.count(cause)) << "no turn ended by " << cause;
  for (const char *cause : {"domain start", "blocking section", "yield", "thread end"})
    EXPECT_TRUE(takes.count(cause)) << "no turn taken after " << cause;
}

TEST(TraceTest, AFileThatCannotBeOpenedIsSaidAndTheProgramGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VELK_TRACE", "/nonexistent-directory/trace.json", 1);
        start_runtime();
        load_library();
        lib().initialize(Val_unit);
        lib().join(spawn([] {}));
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "velk: VELK_TRACE=/nonexistent-directory/trace.json: cannot open it: No such file or "
      "directory; no trace is written");
}

} // namespace

// SPDX-License-Identifier: MIT
// The child of a fork, whatever thread forked: the threads it lost are gone for good (their
// joins return at once, their signal stacks and records are freed), and the thread it kept can
// end, unregister, register again and make new threads, down to the child's natural end when
// its last thread ends.
//
// A child reports through its exit status only; an alarm ends it if it deadlocks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle2_support.hpp"
#include "lifecycle_support.hpp"
#include "trace_support.hpp"

using namespace velk::test;
using namespace velk::test::lifecycle;

namespace {
// Set by a child that is about to end by itself.
std::atomic<bool> ending_naturally{false};
} // namespace

// LeakSanitizer asks this before its check at the process's end. A child keeps the parent's
// memory, which the threads it lost would have freed: that is no leak of the child's.
extern "C" int __lsan_is_turned_off() {
  return ending_naturally.load() ? 1 : 0;
}

namespace {

// Exit statuses of the children: 0 is success, each failed check its own number.
enum ChildFailure {
  child_wrong_self = 10,
  child_unregister_refused,
  child_register_refused,
  child_new_thread_did_not_run,
  child_counts_differ,
  child_lost_join_failed,
};

// The end of a child that ends by itself: nothing else may stand in the way of a normal exit.
void prepare_natural_end() {
  // ThreadSanitizer cannot follow a forked child past the end of a thread that is not the
  // child's first (it faults in its own thread bookkeeping): there the child stops here.
  if (under_thread_sanitizer)
    _exit(0);
  ending_naturally = true;
}

// In a child: a new thread of managed code runs and is joined (not under ThreadSanitizer, which
// ends a child of a multi-threaded fork at its first new thread).
bool new_thread_runs() {
  if (under_thread_sanitizer)
    return true;
  std::atomic<bool> ran{false};
  lib().join(spawn([&] { ran = true; }));
  return ran;
}

// In a child, on a registered thread inside a blocking section: unregisters, registers again
// (in a domain 0 that had no thread left) and runs managed code there, then unregisters.
// Returns 0 or the failed check.
int unregister_and_register_again() {
  if (lib().c_unregister() != 1)
    return child_unregister_refused;
  // A registration starts domain 0's tick thread: a new thread, which ThreadSanitizer does not
  // allow after a fork of several.
  if (under_thread_sanitizer)
    return 0;
  if (lib().c_register() != 1)
    return child_register_refused;
  velk_leave_blocking_section();
  bool ran = new_thread_runs();
  value s = velk_copy_string("registered again");
  velk::Root s_root(s);
  velk_gc_collect();
  bool kept = text_of(s) == "registered again";
  velk_enter_blocking_section();
  if (!ran)
    return child_new_thread_did_not_run;
  if (!kept)
    return child_wrong_self;
  if (lib().c_unregister() != 1)
    return child_unregister_refused;
  return 0;
}

int wait_for_child(pid_t pid) {
  int status = 0;
  velk::Blocking section;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

class ForkChildTest : public ThreadsTest {};

// A registered native thread forks from managed code. In the child it is domain 0's only
// thread; it unregisters (leaving domain 0 empty), registers again, and the child ends normally
// when that thread ends. The parent's main thread, lost in the child, joins at once there.
TEST_F(ForkChildTest, ForkedFromARegisteredThread) {
  GlobalSlot main_descr;
  main_descr.set(lib().self(Val_unit));
  pid_t pid = -1;
  std::thread native([&] {
    ASSERT_EQ(lib().c_register(), 1);
    velk_leave_blocking_section();
    const intnat self_id = thread_id_of(lib().self(Val_unit));
    ASSERT_TRUE(wait_until_other_threads_sleep());
    pid = velk_fork();
    if (pid == 0) {
      alarm(30);
      if (thread_id_of(lib().self(Val_unit)) != self_id)
        _exit(child_wrong_self);
      lib().join(main_descr.get());
      velk_enter_blocking_section();
      if (int failed = unregister_and_register_again())
        _exit(failed);
      prepare_natural_end();
      return; // the child's last thread ends: the child ends with it
    }
    velk_enter_blocking_section();
    EXPECT_EQ(lib().c_unregister(), 1);
  });
  {
    velk::Blocking section;
    native.join();
  }
  ASSERT_GT(pid, 0);
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_status_text(status);
}

// A thread made by velk_thread_new forks. In the child it is the only thread: it makes and
// joins threads of its own, and when its closure returns it ends like any thread, the last of
// the child, which ends normally.
TEST_F(ForkChildTest, ForkedFromACreatedThread) {
  GlobalSlot main_descr;
  main_descr.set(lib().self(Val_unit));
  std::atomic<pid_t> pid{-1};
  value forker = spawn([&] {
    ASSERT_TRUE(wait_until_other_threads_sleep());
    pid_t p = velk_fork();
    if (p == 0) {
      alarm(30);
      lib().join(main_descr.get());
      if (!new_thread_runs())
        _exit(child_new_thread_did_not_run);
      prepare_natural_end();
      return; // the closure returns; the thread ends, and with it the child
    }
    pid = p;
  });
  lib().join(forker);
  ASSERT_GT(pid.load(), 0);
  int status = wait_for_child(pid.load());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_status_text(status);
}

// The main thread forks while many threads wait in blocking sections, some of them created,
// one registered from native code. In the child: a join of each lost thread returns at once,
// and the runtime's counters are back to what the surviving thread owns (no record, stack,
// profiler state or signal stack of a lost thread is left).
TEST_F(ForkChildTest, LostThreadsAreJoinedAtOnceAndLeaveNothing) {
  constexpr int parked = 50;
  velk_gc_collect();
  struct velk_live_counts baseline;
  velk_live_counts(&baseline);
  Event release;
  Counter waiting;
  Roots<parked + 1> descrs;
  for (int i = 0; i < parked; ++i)
    descrs[i] = spawn([&] {
      waiting.add();
      release.wait_blocking();
    });
  std::thread native([&] {
    ASSERT_EQ(lib().c_register(), 1);
    velk_leave_blocking_section();
    descrs[parked] = lib().self(Val_unit);
    velk_enter_blocking_section();
    waiting.add();
    release.wait();
    EXPECT_EQ(lib().c_unregister(), 1);
  });
  ASSERT_TRUE(waiting.wait_blocking_for_at_least(parked + 1));
  ASSERT_TRUE(wait_until_other_threads_sleep());
  struct velk_live_counts at_fork;
  velk_live_counts(&at_fork);

  pid_t pid = velk_fork();
  if (pid == 0) {
    alarm(30);
    struct velk_live_counts child;
    velk_live_counts(&child);
    // Only the records went: the events belong to the descriptors, which this thread holds.
    if (child.signal_stacks != baseline.signal_stacks || child.stacks != baseline.stacks ||
        child.memprof_threads != baseline.memprof_threads ||
        child.stat_blocks != at_fork.stat_blocks - (parked + 1))
      _exit(child_counts_differ);
    for (int i = 0; i <= parked; ++i)
      if (raised_text([&] { lib().join(descrs[i]); }) != "")
        _exit(child_lost_join_failed);
    if (!new_thread_runs())
      _exit(child_new_thread_did_not_run);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_status_text(status);
  release.set();
  for (int i = 0; i <= parked; ++i)
    lib().join(descrs[i]);
  velk::Blocking section;
  native.join();
}

// With VELK_TRACE, a forked child writes a trace of its own, FILE.PID with its own process id,
// of what follows the fork: there the forking thread takes the lock after the fork, and the
// threads the child makes are on it. (The parent's trace is written at the parent's exit.)
TEST(ForkChildTraceTest, TheChildWritesATraceOfItsOwn) {
  const std::string path = scratch_path("trace.json");
  setenv("VELK_TRACE", path.c_str(), 1);
  start_runtime();
  load_library();
  lib().initialize(Val_unit);
  lib().set_current_thread_name(velk_copy_string("forker"));
  ASSERT_TRUE(wait_until_other_threads_sleep());
  pid_t pid = velk_fork();
  if (pid == 0) {
    alarm(30);
    if (!new_thread_runs())
      _exit(child_new_thread_did_not_run);
    prepare_natural_end();
    exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_status_text(status);
  if (under_thread_sanitizer)
    GTEST_SKIP() << "the child ends by _exit under ThreadSanitizer, without a trace";
  const std::string child_path = path + "." + std::to_string(pid);
  Trace trace = read_trace(child_path);
  unlink(child_path.c_str());
  ASSERT_EQ(trace.fault, "");
  const Track forker{0, thread_id_of(lib().self(Val_unit))};
  EXPECT_EQ(trace.thread_names[forker], "forker (thread " + std::to_string(forker.second) + ")");
  std::vector<Slice> turns = trace.turns(forker);
  ASSERT_FALSE(turns.empty());
  EXPECT_EQ(turns.front().taken_after, "fork");
  EXPECT_EQ(trace.thread_names.size(), 2u) << "the forker and the thread the child made";
  EXPECT_EQ(turn_overlaps(trace, 0), "");
}

} // namespace

// SPDX-License-Identifier: MIT
// Every thread keeps its own share of the domain state across hand-overs: many threads, each
// with distinctive values on its managed stack, in its local roots and registers, a chain of
// nested handlers and a backtrace of its own, hand the domain around through blocking
// sections, yields and ticks while collections move their values, and each must find exactly
// its own state after every hand-over.
#include <sched.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lifecycle_support.hpp"

namespace {

using namespace velk::test;
using namespace velk::test::lifecycle;

class StateTest : public ThreadsTest {};

enum HandOver { by_blocking_section, by_yield, by_tick, hand_over_kinds };
const char *const hand_over_names[] = {"blocking section", "yield", "tick"};

// What one thread raised and what the domain state said about it right after.
struct Backtrace {
  intnat pos = 0;
  backtrace_slot *buffer = nullptr;
  std::vector<std::string> where;
  std::string last_exn;

  static Backtrace now() {
    Backtrace b;
    b.pos = velk_state->backtrace_pos;
    b.buffer = velk_state->backtrace_buffer;
    for (intnat k = 0; k < b.pos && b.buffer != nullptr; ++k)
      b.where.emplace_back(b.buffer[k].where != nullptr ? b.buffer[k].where : "");
    if (Is_block(velk_state->backtrace_last_exn))
      b.last_exn = velk::exception_text(velk_state->backtrace_last_exn);
    return b;
  }
  bool operator==(const Backtrace &) const = default;
};

struct Shared {
  static constexpr int threads = 8;
  static constexpr int rounds = 12;
  // The thread that ran last: each thread writes itself here whenever it has the domain back,
  // so a thread that finds another one here knows that it lost the domain meanwhile.
  std::atomic<int> last_runner{-1};
  std::atomic<int> finished{0};
  std::atomic<long> hand_overs[hand_over_kinds] = {0, 0, 0};
  std::atomic<bool> starved{false};
  std::mutex mutex;
  std::vector<std::string> failures;

  void fail(int thread, const std::string &what) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back("thread " + std::to_string(thread) + ": " + what);
  }
};

// Gives the domain away by `kind`; true if another thread ran meanwhile.
bool hand_over(Shared &shared, int self, HandOver kind) {
  shared.last_runner = self;
  switch (kind) {
  case by_blocking_section: {
    // Long enough for a waiting thread to take the domain, on a loaded machine too, without
    // waiting for one when none waits.
    velk::Blocking section;
    for (int k = 0; k < 1000 && shared.last_runner.load() == self; ++k)
      sched_yield();
    break;
  }
  case by_yield:
    lib().yield(Val_unit);
    break;
  case by_tick: {
    // Only a preemption lets another thread run while this one spins; once all the others
    // have finished, nobody is left to take the domain.
    Deadline deadline;
    while (shared.last_runner.load() == self && shared.finished.load() < Shared::threads - 1) {
      if (deadline.passed()) {
        shared.starved = true;
        break;
      }
      velk_poll();
    }
    break;
  }
  default:
    break;
  }
  const bool others_ran = shared.last_runner.load() != self;
  shared.last_runner = self;
  return others_ran;
}

void run_thread(Shared &shared, int i) {
  shared.last_runner = i;
  const std::string tag = std::to_string(i);
  // A backtrace of this thread's own: one exception raised again and again, 1 + i % 4 times,
  // from raise points whose texts outlive the backtrace that records them.
  const int raises = 1 + i % 4;
  std::vector<std::string> where;
  for (int k = 0; k < raises; ++k)
    where.push_back("thread " + tag + ", raise " + std::to_string(k));
  const std::string exn_text = "Failure(\"thread " + tag + "\")";
  const int depth = 1 + i % 3;

  std::function<void(int)> nest = [&](int level) {
    if (level > 0) {
      // Rooted while it runs: its code reads its captures after collections.
      Roots<1> clos;
      clos[0] = velk::closure([&, level](value) {
        nest(level - 1);
        return Val_long(level);
      });
      value r = velk_callback_exn(clos[0], Val_unit);
      if (r != Val_long(level))
        shared.fail(i, "level " + std::to_string(level) + " gave " + exception_result_text(r));
      return;
    }
    // Innermost, inside a chain of `depth` handlers of this thread's own.
    Roots<1> exn;
    exn[0] = velk_make_exception("Failure", velk_copy_string(("thread " + tag).c_str()));
    for (int k = 0; k < raises; ++k) {
      value raised = velk_callback_exn(velk::closure_with_env(
                                           [&, k](value self, value) -> value {
                                             velk_raise_at(velk::env(self, 0), where[k].c_str());
                                           },
                                           {exn[0]}),
                                       Val_unit);
      if (exception_result_text(raised) != exn_text)
        shared.fail(i, "raised " + exception_result_text(raised));
    }
    const Backtrace backtrace = Backtrace::now();
    if (backtrace.where != where)
      shared.fail(i, "the backtrace holds " + std::to_string(backtrace.where.size()) +
                         " raise points instead of " + std::to_string(raises));
    OwnState own(i); // also checks the handler and callback depths

    for (int round = 0; round < Shared::rounds; ++round) {
      const HandOver kind = static_cast<HandOver>((i + round) % hand_over_kinds);
      if (hand_over(shared, i, kind))
        shared.hand_overs[kind].fetch_add(1);
      const std::string after = std::string("after a ") + hand_over_names[kind] + " in round " +
                                std::to_string(round) + ": ";
      // Collections and allocations while other threads' states are saved in their records.
      if (i % 3 == 0)
        velk_gc_collect();
      for (int k = 0; k < 50; ++k)
        velk_alloc_3(0, Val_long(k), velk_copy_string("garbage"), Val_unit);
      std::string wrong = own.check();
      if (!(Backtrace::now() == backtrace))
        wrong += "backtrace changed; ";
      if (!wrong.empty()) {
        shared.fail(i, after + wrong);
        break;
      }
    }
    // A raise after all those hand-overs still lands in this thread's innermost handler.
    value again = velk_callback_exn(
        velk::closure([&](value) -> value { velk_failwith(("again " + tag).c_str()); }), Val_unit);
    if (exception_result_text(again) != "Failure(\"again " + tag + "\")")
      shared.fail(i, "the last raise gave " + exception_result_text(again));
  };
  nest(depth);
  shared.finished.fetch_add(1);
}

TEST_F(StateTest, EveryThreadFindsItsOwnStateAfterEveryHandOver) {
  velk_record_backtrace(1);
  Shared shared;
  Roots<Shared::threads> threads;
  for (int i = 0; i < Shared::threads; ++i)
    threads[i] = spawn([&shared, i] { run_thread(shared, i); });
  for (int i = 0; i < Shared::threads; ++i)
    lib().join(threads[i]);
  velk_record_backtrace(0);
  for (const std::string &f : shared.failures)
    ADD_FAILURE() << f;
  EXPECT_FALSE(shared.starved.load()) << "a spinning thread was never preempted";
  // The tick kind always hands over while another thread lives; the others did so at least once.
  for (int k = 0; k < hand_over_kinds; ++k)
    EXPECT_GT(shared.hand_overs[k].load(), 0) << "no hand-over by " << hand_over_names[k];
}

} // namespace

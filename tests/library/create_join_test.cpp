// SPDX-License-Identifier: MIT
// Threads of managed code from creation to join, through the loaded library: who can create
// them, how they end, what their descriptors hold, and how joins observe the end.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lifecycle2_support.hpp"
#include "lifecycle_support.hpp"

namespace {

using namespace velk::test;
using namespace velk::test::lifecycle;

class CreateJoinTest : public ThreadsTest {};

pid_t gettid_now() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Each row ends a thread's closure another way; all of them must end the thread alike.
struct Ending {
  const char *name;
  std::function<void()> body;
};

TEST_F(CreateJoinTest, ThreadsEndingEveryWayAreJoinedFreedAndSilent) {
  const std::vector<Ending> endings = {
      {"returns", [] {}},
      {"raises a failure", [] { velk_failwith("the closure gave up"); }},
      {"raises out of memory", [] { velk_raise_out_of_memory(); }},
      {"raises an exception that holds a new string",
       [] {
         value arg = velk_copy_string("payload");
         velk_raise(velk_make_exception("Custom", arg));
       }},
  };
  const pid_t main_tid = gettid_now();
  const ThreadResources before = thread_resources();
  testing::internal::CaptureStderr();
  for (const Ending &ending : endings) {
    SCOPED_TRACE(ending.name);
    std::atomic<pid_t> ran_on{0};
    Roots<1> descr;
    descr[0] = spawn([&] {
      ran_on = gettid_now();
      ending.body();
    });
    lib().join(descr[0]);
    EXPECT_NE(ran_on.load(), 0) << "the closure did not run before the join returned";
    EXPECT_NE(ran_on.load(), main_tid) << "the closure ran on the creating thread";
    // The joiner runs again only after the ending thread released the master lock, which it
    // does last, after its record went.
    EXPECT_EQ(thread_resources(), before) << "the ended thread's record was not freed";
    // Its status stays triggered: another join returns at once.
    lib().join(descr[0]);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CreateJoinTest, JoinAfterTheEndReturnsAtOnce) {
  const ThreadResources before = thread_resources();
  std::atomic<bool> ran{false};
  Roots<1> descr;
  descr[0] = spawn([&] { ran = true; });
  {
    // Let the thread run to its very end (its record freed) before anybody joins it.
    velk::Blocking section;
    ASSERT_TRUE(wait_until([&] { return ran.load() && thread_resources() == before; }));
  }
  velk_recorder_start();
  lib().join(descr[0]);
  velk_recorder_stop();
  // The join waited for nobody: no other thread took the domain while it was in its section.
  const int self = velk_recorder_thread_number();
  for (const velk_event &ev : recorded()) {
    if (ev.kind == VELK_EV_ACQUIRE_DOMAIN_LOCK) {
      EXPECT_EQ(ev.thread, self) << "another thread ran during the join of an ended thread";
    }
  }
  EXPECT_EQ(thread_resources(), before);
}

// A thread that gets no alternate signal stack could not turn a native stack overflow into an
// exception. Its creation has been reported as done, so it runs its closure all the same, says
// on stderr what it lacks, and ends like any thread, leaving nothing behind.
TEST_F(CreateJoinTest, AThreadWithoutSignalStackRunsItsClosureAndSaysSo) {
  lib().join(spawn([] {})); // the tick thread starts and stays
  const ThreadResources before = thread_resources();
  std::atomic<bool> ran{false};
  Roots<1> descr;
  StderrCapture capture;
  velk_fault_arm(VELK_FAULT_INIT_SIGNAL_STACK, 0, 1);
  descr[0] = spawn([&] { ran = true; });
  const intnat id = thread_id_of(descr[0]);
  lib().join(descr[0]);
  velk_fault_disarm_all();
  EXPECT_EQ(capture.take(), "Thread.create: thread " + std::to_string(id) +
                                " got no signal stack; it runs without one, and a native stack "
                                "overflow in it cannot be turned into an exception\n");
  EXPECT_TRUE(ran.load()) << "the closure of a created thread did not run";
  EXPECT_EQ(velk_fault_hits(VELK_FAULT_INIT_SIGNAL_STACK), 1u);
  EXPECT_EQ(thread_resources(), before);
}

TEST_F(CreateJoinTest, SeveralWaitingJoinersOfOneThreadAllWake) {
  constexpr int joiners = 4;
  Event gate;
  Counter woken;
  std::atomic<int> joiner_thread[joiners];
  for (auto &t : joiner_thread)
    t = -1;
  velk_recorder_start();
  Roots<joiners + 1> threads;
  threads[0] = spawn([&] { gate.wait_blocking(); });
  for (int k = 0; k < joiners; ++k) {
    threads[k + 1] = spawn([&, k] {
      // The target's descriptor is reached through the creator's root only while the creator
      // waits below; copy it into this thread's own root first.
      Roots<1> target;
      target[0] = threads[0];
      joiner_thread[k] = velk_recorder_thread_number();
      lib().join(target[0]);
      woken.add();
    });
  }
  {
    // Every joiner must be inside its join (its blocking section begun) before the target ends.
    velk::Blocking section;
    ASSERT_TRUE(wait_until([&] {
      for (auto &t : joiner_thread)
        if (t.load() < 0 || count_of(recorded(), VELK_EV_ENTER_BLOCKING_SECTION, t.load()) == 0)
          return false;
      return true;
    }));
    EXPECT_EQ(woken.get(), 0) << "a joiner woke before its target ended";
    gate.set();
    EXPECT_TRUE(woken.wait_for_at_least(joiners)) << "only " << woken.get() << " joiners woke";
  }
  velk_recorder_stop();
  for (int k = 0; k <= joiners; ++k)
    lib().join(threads[k]);
  EXPECT_EQ(woken.get(), joiners);
}

// Each node of a tree of threads creates its children, joins them and publishes its own
// descriptor in a global root; the main thread then joins every node, created by others.
TEST_F(CreateJoinTest, ThreadsCreatedByThreadsRunAndAreJoinedByAnyThread) {
  constexpr int depth = 2;
  constexpr int nodes = 7; // 1 + 2 + 4
  value published[nodes];
  for (value &v : published) {
    v = Val_unit;
    velk_register_generational_global_root(&v);
  }
  std::mutex mutex;
  std::set<intnat> ids;
  std::set<int> ran;
  std::function<void(int, int)> node = [&](int level, int index) {
    Roots<2> children;
    if (level > 0) {
      for (int c = 0; c < 2; ++c)
        children[c] = spawn([&node, level, index, c] { node(level - 1, 2 * index + 1 + c); });
      for (int c = 0; c < 2; ++c)
        lib().join(children[c]);
    }
    value self = lib().self(Val_unit);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(thread_id_of(self));
      ran.insert(index);
    }
    velk_modify_generational_global_root(&published[index], self);
  };
  Roots<1> root;
  root[0] = spawn([&] { node(depth, 0); });
  lib().join(root[0]);
  EXPECT_EQ(ran.size(), static_cast<size_t>(nodes));
  EXPECT_EQ(ids.size(), static_cast<size_t>(nodes)) << "two threads shared an id";
  EXPECT_EQ(ids.count(thread_id_of(lib().self(Val_unit))), 0u) << "a thread got main's id";
  for (int i = 0; i < nodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    ASSERT_TRUE(Is_block(published[i])) << "the node did not publish its descriptor";
    EXPECT_EQ(Field(published[i], 1), Val_unit) << "a started thread kept its closure";
    lib().join(published[i]);
  }
  for (value &v : published)
    velk_remove_generational_global_root(&v);
}

TEST_F(CreateJoinTest, DescriptorHoldsAFreshIdAndTheClosureUntilTheThreadStarts) {
  std::atomic<bool> first_ran{false}, second_ran{false};
  std::atomic<intnat> seen_id[2] = {-1, -1};
  std::atomic<bool> closure_cleared[2] = {false, false};
  // Slots: the two closures, then the two descriptors.
  Roots<4> r;
  for (int t = 0; t < 2; ++t) {
    r[t] = velk::closure([&, t](value) {
      (t == 0 ? first_ran : second_ran) = true;
      value self = lib().self(Val_unit);
      seen_id[t] = thread_id_of(self);
      closure_cleared[t] = Field(self, 1) == Val_unit;
      return Val_unit;
    });
  }
  const intnat main_id = thread_id_of(lib().self(Val_unit));
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    // Creation may collect and move the closure: its root follows it.
    value d = lib().thread_new(r[t]);
    EXPECT_EQ(Tag_val(d), 0u);
    EXPECT_EQ(Wosize_val(d), 3u);
    EXPECT_EQ(Field(d, 1), r[t]) << "field 1 is not the closure";
    ASSERT_TRUE(Is_block(Field(d, 2)));
    EXPECT_EQ(Tag_val(Field(d, 2)), static_cast<unsigned>(Custom_tag));
    EXPECT_STREQ(Custom_ops_val(Field(d, 2))->identifier, "_threadstatus");
    EXPECT_EQ(lib().id(d), Field(d, 0));
    r[2 + t] = d;
  }
  // Ids are drawn in order of creation and never repeat main's.
  EXPECT_GT(thread_id_of(r[2]), main_id);
  EXPECT_EQ(thread_id_of(r[3]), thread_id_of(r[2]) + 1);
  // Nothing has run yet: this thread holds the master lock.
  EXPECT_FALSE(first_ran.load());
  EXPECT_FALSE(second_ran.load());
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    lib().join(r[2 + t]);
    EXPECT_EQ(seen_id[t].load(), thread_id_of(r[2 + t])) << "self is not the created thread";
    EXPECT_TRUE(closure_cleared[t].load()) << "field 1 still held the closure while it ran";
    EXPECT_EQ(Field(r[2 + t], 1), Val_unit);
  }
  EXPECT_TRUE(first_ran.load());
  EXPECT_TRUE(second_ran.load());
}

// Once a thread runs, its descriptor no longer holds its closure: the callback that runs it is
// what keeps the closure (and what the closure owns) alive across collections.
TEST_F(CreateJoinTest, AThreadsClosureStaysAliveWhileItRunsAcrossCollections) {
  const std::string text = "state owned by the closure, " + std::string(100, 'x');
  std::string seen;
  Roots<1> descr;
  descr[0] = spawn([&seen, text] {
    velk_gc_collect();
    velk_gc_collect();
    seen = text;
  });
  lib().join(descr[0]);
  EXPECT_EQ(seen, text);
}

// Threads in three domains at once: each domain's threads stay alive until all nine exist, so
// the domains' thread rings, master locks and tick threads are all in use together.
TEST_F(CreateJoinTest, ThreadsInSeveralDomainsAtOnce) {
  constexpr int domains = 3; // domain 0 and two spawned ones
  constexpr int per_domain = 3;
  Counter alive;
  std::mutex mutex;
  std::vector<std::pair<int, intnat>> seen; // (domain, thread id) reported by each thread
  std::vector<std::pair<int, intnat>> made; // (domain, thread id) of each descriptor made
  auto create_and_join = [&] {
    Roots<per_domain> threads;
    const int domain = velk_state->id;
    for (int i = 0; i < per_domain; ++i) {
      threads[i] = spawn([&] {
        alive.add();
        alive.wait_blocking_for_at_least(domains * per_domain);
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(velk_state->id, thread_id_of(lib().self(Val_unit)));
      });
      std::lock_guard<std::mutex> lock(mutex);
      made.emplace_back(domain, thread_id_of(threads[i]));
    }
    for (int i = 0; i < per_domain; ++i)
      lib().join(threads[i]);
  };
  std::vector<velk_domain_handle *> handles;
  for (int d = 1; d < domains; ++d)
    handles.push_back(velk_domain_spawn(velk::closure([&](value) {
      create_and_join();
      return Val_unit;
    })));
  create_and_join();
  for (velk_domain_handle *h : handles)
    velk_domain_join(h);
  EXPECT_EQ(alive.get(), domains * per_domain);
  std::set<intnat> ids;
  std::set<int> domain_ids;
  for (auto &[domain, id] : made) {
    ids.insert(id);
    domain_ids.insert(domain);
  }
  EXPECT_EQ(ids.size(), made.size()) << "two threads of different domains shared an id";
  EXPECT_EQ(domain_ids.size(), static_cast<size_t>(domains));
  // Every thread ran in its creator's domain, as the thread its descriptor names.
  std::set<std::pair<int, intnat>> made_set(made.begin(), made.end());
  std::set<std::pair<int, intnat>> seen_set(seen.begin(), seen.end());
  EXPECT_EQ(seen_set, made_set);
}

class CreateJoinDeathTest : public ThreadsTest {};

TEST_F(CreateJoinDeathTest, CreationUnderADebuggerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        velk_debugger_in_use = 1;
        spawn([] {});
      },
      "vidavorur does not support multithreaded programs");
}

} // namespace

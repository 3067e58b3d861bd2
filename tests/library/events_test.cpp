// SPDX-License-Identifier: MIT
// The thread events on recorded timelines: for each way a thread begins and ends (created,
// registered, a domain's main thread, a forked child's, a domain's stop), the order of its
// events, the OS thread each one ran on, which of them held the lock, and how the turns of a
// domain follow one another; subscriptions that come and go while events fire; what a callback
// may not do.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events_support.hpp"
#include "lifecycle2_support.hpp"
#include "lifecycle_support.hpp"

using namespace velk::test;
using namespace velk::test::lifecycle;

namespace {

// The runtime and the library, with a log subscribed before the library is initialized, so that
// it sees the main thread's start too. `tick_ms` is the tick period (VELK_TICK_MS).
class EventsTest : public ::testing::Test {
protected:
  virtual const char *tick_ms() { return nullptr; }
  void SetUp() override {
    if (tick_ms() != nullptr)
      setenv("VELK_TICK_MS", tick_ms(), 1);
    start_runtime();
    load_library();
    log_ = std::make_unique<EventLog>();
    lib().initialize(Val_unit);
    main_id_ = thread_id_of(lib().self(Val_unit));
  }
  void TearDown() override {
    velk::Blocking section; // the unsubscription waits for callbacks that may want the domain
    log_.reset();
  }
  // Waits, outside the domain, for thread `id` to have exited.
  void wait_exit(int64_t id) {
    velk::Blocking section;
    ASSERT_TRUE(log_->wait_for_exit(id)) << "thread " << id << " never exited";
  }
  std::unique_ptr<EventLog> log_;
  int64_t main_id_ = -1;
};

// No tick comes in the way of what the test makes happen.
class SlowTickEventsTest : public EventsTest {
  const char *tick_ms() override { return "1000"; }
};
// Ticks come often.
class FastTickEventsTest : public EventsTest {
  const char *tick_ms() override { return "5"; }
};

const char *const created_and_blocked = "started:created ready resumed suspended:blocking section "
                                        "ready resumed suspended:end exited:created";

TEST_F(EventsTest, ACreatedThreadStartsWaitsRunsBlocksAndEndsOnItsOwnOsThread) {
  Roots<1> t;
  t[0] = spawn([] { velk::Blocking section; });
  const int64_t id = thread_id_of(t[0]);
  lib().join(t[0]);
  wait_exit(id);
  std::vector<Seen> life = log_->of(id);
  EXPECT_EQ(life_text(life), created_and_blocked);
  EXPECT_EQ(life_faults(life), "");
  EXPECT_NE(life.front().ev.os_thread_id, current_tid());
  EXPECT_EQ(life.front().ev.domain_id, 0);
  // The main thread is born holding its lock, then gives it up for the join and takes it back
  // once the thread has ended (and again for the wait for its EXITED).
  std::vector<Seen> main = log_->of(main_id_);
  EXPECT_EQ(life_text(main),
            "started:domain ready resumed suspended:blocking section ready resumed "
            "suspended:blocking section ready resumed");
  EXPECT_EQ(life_faults(main, 3), "");
  EXPECT_EQ(main.front().ev.os_thread_id, current_tid());
  std::vector<Seen> all = log_->all();
  EXPECT_EQ(turns_faults(all, 0), "");
  // The thread's first turn is in the main thread's join, and its end comes before the join's.
  EXPECT_LT(main[3].ev.time_ns, life[2].ev.time_ns);
  EXPECT_LT(life[5].ev.time_ns, main[5].ev.time_ns);
}

// A waiting thread is served by the yield: the main thread gives the lock up, the other thread
// runs (to its end) inside the yield, and the main thread takes the lock back.
TEST_F(SlowTickEventsTest, AYieldHandsTheLockToTheWaitingThreadAndTakesItBack) {
  Roots<1> t;
  t[0] = spawn([] {});
  const int64_t id = thread_id_of(t[0]);
  // Holding the domain all along (a blocking section would let the thread run): its READY comes
  // before it waits, without the lock, and then it sleeps in its wait.
  ASSERT_TRUE(log_->wait_for([id](const std::vector<Seen> &log) {
    return find_event(log, id, VELK_THREAD_READY) < log.size();
  }));
  ASSERT_TRUE(wait_until_other_threads_sleep());
  lib().yield(Val_unit);
  wait_exit(id);
  // Then the blocking section of the wait for the other thread's EXITED.
  std::vector<Seen> main = log_->of(main_id_);
  EXPECT_EQ(life_text(main), "started:domain ready resumed suspended:yield ready resumed "
                             "suspended:blocking section ready resumed");
  EXPECT_EQ(life_faults(main, 3), "");
  std::vector<Seen> life = log_->of(id);
  EXPECT_EQ(life_text(life), "started:created ready resumed suspended:end exited:created");
  EXPECT_EQ(life_faults(life), "");
  ASSERT_EQ(main.size(), 9u);
  EXPECT_LT(main[3].ev.time_ns, life[2].ev.time_ns);
  EXPECT_LT(life[3].ev.time_ns, main[5].ev.time_ns);
  EXPECT_EQ(turns_faults(log_->all(), 0), "");
  lib().join(t[0]);
}

// Two threads that only compute (safepoints, no blocking, no yield) share the domain at the
// ticks: the tick thread's request comes, on the tick thread, before the preemption it causes.
TEST_F(FastTickEventsTest, ATickPreemptsAThreadThatOnlyComputesAfterItsRequest) {
  std::atomic<int64_t> first{-1};
  auto preempted = [&](const std::vector<Seen> &log) {
    return find_event(log, first.load(), VELK_THREAD_SUSPENDED, VELK_CAUSE_TICK) < log.size();
  };
  auto compute = [&] {
    while (!log_->wait_for(preempted, std::chrono::milliseconds(0)))
      velk_poll();
  };
  Roots<2> t;
  t[0] = spawn(compute);
  first = thread_id_of(t[0]);
  t[1] = spawn(compute);
  lib().join(t[0]);
  lib().join(t[1]);
  // A join returns once the thread has given the lock up for good; its last events may come
  // after that, on its own thread.
  wait_exit(first.load());
  wait_exit(thread_id_of(t[1]));
  std::vector<Seen> all = log_->all();
  size_t preemption = find_event(all, first.load(), VELK_THREAD_SUSPENDED, VELK_CAUSE_TICK);
  ASSERT_LT(preemption, all.size());
  // The last request before the preemption, made on a thread that is none of the domain's.
  const Seen *request = nullptr;
  for (const Seen &s : all)
    if (s.mark < 0 && s.ev.kind == VELK_TICK_PREEMPTION_REQUESTED &&
        s.ev.time_ns <= all[preemption].ev.time_ns)
      request = &s;
  ASSERT_NE(request, nullptr) << "no preemption request before the preemption";
  EXPECT_EQ(request->ev.thread_id, -1);
  EXPECT_EQ(request->ev.domain_id, 0);
  EXPECT_EQ(request->ran_on, request->ev.os_thread_id);
  EXPECT_FALSE(request->held);
  for (int64_t id : {main_id_, first.load(), thread_id_of(t[1])})
    EXPECT_NE(request->ev.os_thread_id, log_->of(id).front().ev.os_thread_id);
  std::vector<Seen> life = log_->of(first.load());
  EXPECT_EQ(life_faults(life), "");
  EXPECT_NE(life_text(life).find("suspended:tick ready resumed"), std::string::npos)
      << life_text(life);
  EXPECT_EQ(turns_faults(all, 0), "");
}

const char *const registered_life =
    "started:registered ready resumed suspended:blocking section ready resumed suspended:blocking "
    "section ready resumed suspended:end exited:registered";

// A native thread is named only once it has its descriptor: its start, its wait and its first
// turn come together then, with the lock held, and nothing of it comes before.
TEST_F(EventsTest, ANativeThreadIsSeenWholeFromItsRegistrationToItsUnregistration) {
  std::atomic<int64_t> id{-1};
  std::thread native([&] {
    ASSERT_EQ(lib().c_register(), 1);
    velk_leave_blocking_section();
    id = thread_id_of(lib().self(Val_unit));
    velk_enter_blocking_section();
    EXPECT_EQ(lib().c_unregister(), 1);
  });
  {
    velk::Blocking section;
    native.join();
  }
  wait_exit(id.load());
  std::vector<Seen> life = log_->of(id.load());
  EXPECT_EQ(life_text(life), registered_life);
  EXPECT_EQ(life_faults(life, 3), "");
  EXPECT_EQ(turns_faults(log_->all(), 0), "");
}

// A signal recorded before the registration waits for the registered thread's first safepoint:
// its handler runs after the whole registration has been reported, inside the thread's first
// turn of its own.
TEST_F(EventsTest, ARegistrationWithASignalPendingIsReportedBeforeTheHandlerRuns) {
  std::atomic<int> handled{0};
  velk_install_signal_handler(SIGUSR1, velk::closure([&](value) {
                                handled.fetch_add(1);
                                log_->mark(1);
                                return Val_unit;
                              }));
  std::atomic<int64_t> id{-1};
  {
    velk::Blocking section;
    raise(SIGUSR1);
    ASSERT_TRUE(wait_until([] { return velk_check_pending_signals() != 0; }));
    std::thread native([&] {
      ASSERT_EQ(lib().c_register(), 1);
      EXPECT_EQ(handled.load(), 0) << "the handler ran inside the registration";
      velk_leave_blocking_section();
      id = thread_id_of(lib().self(Val_unit));
      velk_poll();
      velk_enter_blocking_section();
      EXPECT_EQ(lib().c_unregister(), 1);
    });
    native.join();
    ASSERT_TRUE(log_->wait_for_exit(id.load()));
  }
  velk_install_signal_handler(SIGUSR1, Val_unit);
  EXPECT_EQ(handled.load(), 1);
  std::vector<Seen> life = log_->of(id.load());
  EXPECT_EQ(life_text(life), registered_life);
  EXPECT_EQ(life_faults(life, 3), "");
  std::vector<Seen> all = log_->all();
  size_t handler = all.size();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].mark == 1)
      handler = i;
  ASSERT_LT(handler, all.size());
  size_t registration_end =
      find_event(all, id.load(), VELK_THREAD_SUSPENDED, VELK_CAUSE_BLOCKING_SECTION);
  size_t first_turn =
      find_event(all, id.load(), VELK_THREAD_RESUMED, VELK_CAUSE_NONE,
                 find_event(all, id.load(), VELK_THREAD_READY, VELK_CAUSE_NONE, registration_end));
  size_t first_turn_end =
      find_event(all, id.load(), VELK_THREAD_SUSPENDED, VELK_CAUSE_BLOCKING_SECTION, first_turn);
  EXPECT_LT(registration_end, handler);
  EXPECT_LT(first_turn, handler);
  EXPECT_LT(handler, first_turn_end);
}

// A domain that stops while domain 0 runs joins its threads: each of them ends, then the
// domain's main thread gives up the lock it was born with and exits, holding it.
TEST_F(EventsTest, ADomainsStopEndsItsThreadsThenItsMainThread) {
  std::atomic<int64_t> domain_main{-1}, one{-1}, two{-1};
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    domain_main = thread_id_of(lib().self(Val_unit));
    one = thread_id_of(spawn([] { velk::Blocking section; }));
    two = thread_id_of(spawn([] {}));
    return Val_unit; // the domain stops with both threads still to run
  }));
  const int d = velk_domain_handle_id(domain);
  velk_domain_join(domain);
  for (int64_t id : {one.load(), two.load(), domain_main.load()})
    wait_exit(id);
  std::vector<Seen> main = log_->of(domain_main.load());
  ASSERT_GE(main.size(), 5u);
  EXPECT_EQ(life_text(main).substr(0, 29), "started:domain ready resumed ");
  EXPECT_EQ(life_text(std::vector<Seen>(main.end() - 2, main.end())),
            "suspended:end exited:domain");
  EXPECT_EQ(life_faults(main, 3, 2), "");
  EXPECT_EQ(main.front().ev.domain_id, d);
  for (int64_t id : {one.load(), two.load()}) {
    std::vector<Seen> life = log_->of(id);
    EXPECT_EQ(life_faults(life), "");
    EXPECT_EQ(life.back().ev.kind, VELK_THREAD_EXITED);
    EXPECT_EQ(life.front().ev.domain_id, d);
    // Its last turn ended before the main thread's last one did.
    EXPECT_LT(life[life.size() - 2].ev.time_ns, main[main.size() - 2].ev.time_ns);
  }
  EXPECT_EQ(turns_faults(log_->all(), d), "");
}

// Exit statuses of the forked child below: 0 is success, each failed check its own number.
enum ForkChildFailure {
  child_no_fresh_start = 10,
  child_not_its_own_thread,
  child_lost_thread_reported,
  child_new_thread_life,
};

// In the child of a fork, the forking thread starts anew (a new OS thread of a new process,
// the same thread of the library), holding the lock; the thread the child lost gets no event.
TEST_F(SlowTickEventsTest, AForkedChildsOnlyThreadStartsAnewAndTheLostOnesSayNothing) {
  Event release;
  Roots<1> t;
  t[0] = spawn([&] { release.wait_blocking(); });
  const int64_t lost = thread_id_of(t[0]);
  {
    velk::Blocking section;
    ASSERT_TRUE(log_->wait_for([lost](const std::vector<Seen> &log) {
      return find_event(log, lost, VELK_THREAD_SUSPENDED) < log.size();
    }));
    ASSERT_TRUE(wait_until_other_threads_sleep());
  }
  const size_t before = log_->all().size();
  pid_t pid = velk_fork();
  if (pid == 0) {
    alarm(30);
    std::vector<Seen> all = log_->all();
    std::vector<Seen> since(all.begin() + before, all.end());
    if (life_text(since) != "started:fork ready resumed" || since[0].ev.thread_id != main_id_)
      _exit(child_no_fresh_start);
    if (since[0].ev.os_thread_id != current_tid() || life_faults(since, 3) != "")
      _exit(child_not_its_own_thread);
    if (!under_thread_sanitizer) {
      // ThreadSanitizer ends a child of a multi-threaded fork at its first new thread.
      Roots<1> u;
      u[0] = spawn([] {});
      const int64_t id = thread_id_of(u[0]);
      lib().join(u[0]);
      velk_enter_blocking_section();
      bool ended = log_->wait_for_exit(id);
      velk_leave_blocking_section();
      if (!ended ||
          life_text(log_->of(id)) != "started:created ready resumed suspended:end exited:created")
        _exit(child_new_thread_life);
    }
    all = log_->all();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].mark < 0 && all[i].ev.thread_id == lost)
        _exit(child_lost_thread_reported);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  {
    velk::Blocking section;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  static const char *const checks[] = {"a fresh start", "its own thread", "no lost thread",
                                       "a new thread's life"};
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << child_status_text(status, checks, 4);
  release.set();
  lib().join(t[0]);
}

// ---- Subscriptions ---------------------------------------------------------------------------

// What the callbacks of the race below count into, freed as soon as its subscription ends.
struct RaceTarget {
  std::atomic<bool> ended{false};
  std::atomic<long> calls{0};
};
std::atomic<long> calls_after_end{0};

void race_callback(const velk_thread_event *, void *data) {
  auto target = static_cast<RaceTarget *>(data);
  target->calls.fetch_add(1, std::memory_order_relaxed);
  if (target->ended.load(std::memory_order_relaxed))
    calls_after_end.fetch_add(1, std::memory_order_relaxed);
}

// Ten thousand subscriptions, each ended and its data freed at once, while two threads hand the
// domain to each other: no callback runs on freed data or after its unsubscription returned
// (AddressSanitizer and ThreadSanitizer watch the frees and the accesses). Every hundredth stays
// until its callback has been called, so that events certainly come during subscriptions.
TEST_F(EventsTest, SubscriptionsComeAndGoWhileEventsFire) {
  constexpr int rounds = 10000;
  std::atomic<bool> stop{false};
  Roots<2> workers;
  for (int i = 0; i < 2; ++i)
    workers[i] = spawn([&] {
      while (!stop.load()) {
        velk::Blocking section;
      }
    });
  {
    // The subscriptions begin once both threads are handing the domain to each other.
    velk::Blocking section;
    ASSERT_TRUE(log_->wait_for([&](const std::vector<Seen> &log) {
      return find_event(log, thread_id_of(workers[0]), VELK_THREAD_SUSPENDED) < log.size() &&
             find_event(log, thread_id_of(workers[1]), VELK_THREAD_SUSPENDED) < log.size();
    }));
  }
  std::atomic<int> failures{0};
  std::thread subscriber([&] {
    for (int i = 0; i < rounds; ++i) {
      auto target = new RaceTarget;
      uint64_t id = 0;
      if (observers().subscribe(race_callback, VELK_EVENTS_ALL, target, &id) != 0)
        failures.fetch_add(1);
      if (i % 100 == 0 && !wait_until([&] { return target->calls.load() > 0; }))
        failures.fetch_add(1);
      if (observers().unsubscribe(id) != 0)
        failures.fetch_add(1);
      target->ended = true;
      delete target;
    }
  });
  {
    velk::Blocking section;
    subscriber.join();
  }
  stop = true;
  lib().join(workers[0]);
  lib().join(workers[1]);
  EXPECT_EQ(failures.load(), 0) << "a subscription refused, or one that no event reached";
  EXPECT_EQ(calls_after_end.load(), 0);
}

struct SubscribeRow {
  const char *name;
  std::function<int()> call;
  int expected;
};

void PrintTo(const SubscribeRow &row, std::ostream *os) {
  *os << row.name;
}

void ignore_event(const velk_thread_event *, void *) {}

const SubscribeRow subscribe_rows[] = {
    {"NoCallback",
     [] {
       uint64_t id;
       return observers().subscribe(nullptr, VELK_EVENTS_ALL, nullptr, &id);
     },
     EINVAL},
    {"NoIdSlot",
     [] { return observers().subscribe(ignore_event, VELK_EVENTS_ALL, nullptr, nullptr); }, EINVAL},
    {"EmptyMask",
     [] {
       uint64_t id;
       return observers().subscribe(ignore_event, 0, nullptr, &id);
     },
     EINVAL},
    {"UnknownKindInMask",
     [] {
       uint64_t id;
       return observers().subscribe(ignore_event, VELK_EVENT_BIT(VELK_THREAD_EVENT_KINDS), nullptr,
                                    &id);
     },
     EINVAL},
    {"UnsubscribeUnknownId", [] { return observers().unsubscribe(~uint64_t{0}); }, ENOENT},
    {"UnsubscribeTwice",
     [] {
       uint64_t id;
       if (observers().subscribe(ignore_event, VELK_EVENTS_ALL, nullptr, &id) != 0 ||
           observers().unsubscribe(id) != 0)
         return -1;
       return observers().unsubscribe(id);
     },
     ENOENT},
};

class SubscribeRefusals : public ::testing::TestWithParam<SubscribeRow> {};

TEST_P(SubscribeRefusals, ReturnTheirErrorNumber) {
  start_runtime();
  load_library();
  EXPECT_EQ(GetParam().call(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SubscribeRefusals, ::testing::ValuesIn(subscribe_rows),
                         [](const ::testing::TestParamInfo<SubscribeRow> &info) {
                           return std::string(info.param.name);
                         });

// A callback that subscribes or unsubscribes would wait for itself (an unsubscription waits for
// every callback in flight): both are refused there.
std::atomic<int> nested_subscribe{-1}, nested_unsubscribe{-1};
void subscribing_callback(const velk_thread_event *ev, void *) {
  if (ev->kind != VELK_THREAD_EXITED)
    return;
  uint64_t id;
  nested_subscribe = observers().subscribe(ignore_event, VELK_EVENTS_ALL, nullptr, &id);
  nested_unsubscribe = observers().unsubscribe(id);
}

TEST_F(EventsTest, ACallbackCannotSubscribeOrUnsubscribe) {
  uint64_t id;
  ASSERT_EQ(
      observers().subscribe(subscribing_callback, VELK_EVENT_BIT(VELK_THREAD_EXITED), nullptr, &id),
      0);
  Roots<1> t;
  t[0] = spawn([] {});
  lib().join(t[0]);
  wait_exit(thread_id_of(t[0]));
  {
    velk::Blocking section;
    EXPECT_EQ(observers().unsubscribe(id), 0);
  }
  EXPECT_EQ(nested_subscribe.load(), EDEADLK);
  EXPECT_EQ(nested_unsubscribe.load(), EDEADLK);
}

// A callback that allocates from the managed heap is stopped by the testing runtime at once,
// with a message that says why, before it can corrupt the heap of a domain it does not hold.
void allocating_callback(const velk_thread_event *ev, void *) {
  if (ev->kind == VELK_THREAD_RESUMED)
    velk_alloc(1, 0);
}

TEST(EventsDeathTest, ACallbackThatAllocatesEndsTheProcessWithWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start_runtime();
        load_library();
        uint64_t id;
        observers().subscribe(allocating_callback, VELK_EVENTS_ALL, nullptr, &id);
        lib().initialize(Val_unit);
      },
      "velk_alloc: called from a callback of the threads library's events, which must not run "
      "managed code or allocate from the managed heap");
}

} // namespace

// SPDX-License-Identifier: MIT
// OS threads that the runtime did not create: registration in domain 0, managed code between
// leaving and entering a blocking section, unregistration, and the ways registration can fail.
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle2_support.hpp"
#include "velk_test.hpp"

using namespace velk::test;

namespace {

// Runs `body` on a new plain OS thread and waits for its end. The caller, if it holds a
// domain, waits inside a blocking section so that the thread can take domain 0.
void on_foreign_thread(const std::function<void()> &body) {
  std::thread t(body);
  if (velk_state != nullptr) {
    velk::Blocking section;
    t.join();
  } else {
    t.join();
  }
}

// The id of the calling registered thread's descriptor, read inside a managed section.
intnat registered_id() {
  velk_leave_blocking_section();
  intnat id = thread_id_of(lib().self(Val_unit));
  velk_enter_blocking_section();
  return id;
}

TEST(ForeignThreads, RegisterBeforeInitializationReturnsZero) {
  start_runtime();
  load_library();
  on_foreign_thread([] { EXPECT_EQ(lib().c_register(), 0); });
  EXPECT_EQ(lib().c_register(), 0);
  // Nothing was left behind: once initialized, the same kind of thread registers normally.
  lib().initialize(Val_unit);
  on_foreign_thread([] {
    EXPECT_EQ(lib().c_register(), 1);
    EXPECT_EQ(registered_id(), 1);
    EXPECT_EQ(lib().c_unregister(), 1);
  });
}

using ForeignThreadsTest = ThreadsTest;

// One OS thread through a sequence of calls: a second registration of a registered thread and
// an unregistration of an unregistered one do nothing and return 0; every registration that
// returns 1 gives the thread a new descriptor with a larger id.
TEST_F(ForeignThreadsTest, RegisterAndUnregisterSequence) {
  on_foreign_thread([] {
    enum Op { reg, unreg };
    struct Step {
      Op op;
      int expected;
    };
    const Step steps[] = {{unreg, 0}, {reg, 1},   {reg, 0}, {unreg, 1}, {unreg, 0},
                          {reg, 1},   {unreg, 1}, {reg, 1}, {reg, 0},   {unreg, 1}};
    intnat last_id = 0, current_id = -1;
    for (size_t i = 0; i < std::size(steps); ++i) {
      const Step &step = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      int result = step.op == reg ? lib().c_register() : lib().c_unregister();
      ASSERT_EQ(result, step.expected);
      if (step.op == reg && result == 1) {
        current_id = registered_id();
        EXPECT_GT(current_id, last_id);
        last_id = current_id;
      } else if (step.op == unreg && result == 1) {
        current_id = -1;
      } else if (current_id >= 0) {
        // A refused second registration left the registration as it was.
        EXPECT_EQ(registered_id(), current_id);
      }
      EXPECT_EQ(pthread_getspecific(*lib().key) != nullptr, current_id >= 0);
    }
  });
}

// Threads of managed code already have a record: the main thread of domain 0, a thread created
// by velk_thread_new, a spawned domain's main thread and a thread created there. Registration
// refuses them and leaves them running as they were.
TEST_F(ForeignThreadsTest, ManagedThreadsCannotRegister) {
  auto check = [](const char *who) {
    intnat id = thread_id_of(lib().self(Val_unit));
    EXPECT_EQ(lib().c_register(), 0) << who;
    EXPECT_EQ(thread_id_of(lib().self(Val_unit)), id) << who;
    { velk::Blocking section; }
    value s = velk_copy_string(who);
    EXPECT_EQ(std::string(String_val(s)), who);
    EXPECT_EQ(thread_id_of(lib().self(Val_unit)), id) << who;
  };
  Counter checked;
  auto run_both = [&](const char *main_name, const char *created_name) {
    check(main_name);
    value t = lib().thread_new(velk::closure([&, created_name](value) {
      check(created_name);
      checked.add();
      return Val_unit;
    }));
    lib().join(t);
    checked.add();
  };
  run_both("domain 0's main thread", "a thread created in domain 0");
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    run_both("a spawned domain's main thread", "a thread created in a spawned domain");
    return Val_unit;
  }));
  velk_domain_join(domain);
  EXPECT_EQ(checked.get(), 4);
}

// Native code that works for another domain (here a thread created in a spawned domain starts
// it, and it binds itself to that domain) still registers in domain 0. Between leaving and entering
// a blocking section it runs managed code: it allocates across a collection, calls a closure, and
// velk_thread_self gives its own descriptor, without start closure and with an id larger than every
// earlier one.
TEST_F(ForeignThreadsTest, RegisteredThreadRunsManagedCodeInDomainZero) {
  std::atomic<intnat> latest_id{-1};
  std::atomic<int> ran{0};
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    value creator = lib().thread_new(velk::closure([&](value) {
      const int creator_domain = velk_state->id;
      EXPECT_NE(creator_domain, 0);
      latest_id = thread_id_of(lib().self(Val_unit));
      on_foreign_thread([&] {
        velk_init_domain_self(creator_domain);
        ASSERT_EQ(lib().c_register(), 1);
        velk_leave_blocking_section();
        {
          EXPECT_EQ(velk_state->id, 0);
          value self = lib().self(Val_unit);
          EXPECT_EQ(Field(self, 1), Val_unit);
          intnat id = thread_id_of(self);
          EXPECT_GT(id, latest_id.load());

          value list = Val_unit;
          velk::Root list_root(list);
          for (int i = 0; i < 200; ++i) {
            // The string first: its allocation may move `list`.
            value text = velk_copy_string(std::to_string(i).c_str());
            list = velk_alloc_3(0, text, list, Val_unit);
          }
          velk_gc_collect();
          int expected = 199;
          for (value l = list; l != Val_unit; l = Field(l, 1), --expected)
            EXPECT_EQ(std::string(String_val(Field(l, 0))), std::to_string(expected));
          EXPECT_EQ(expected, -1);

          value twice = velk::closure([](value arg) { return Val_long(2 * Long_val(arg)); });
          EXPECT_EQ(velk_callback_exn(twice, Val_long(21)), Val_long(42));
          EXPECT_EQ(thread_id_of(lib().self(Val_unit)), id);
          ran = 1;
        }
        velk_enter_blocking_section();
        EXPECT_EQ(lib().c_unregister(), 1);
      });
      return Val_unit;
    }));
    lib().join(creator);
    return Val_unit;
  }));
  velk_domain_join(domain);
  EXPECT_EQ(ran.load(), 1);
}

// A managed thread that joins a registered thread's descriptor waits until that thread
// unregisters.
TEST_F(ForeignThreadsTest, JoinerWakesWhenTheThreadUnregisters) {
  GlobalSlot descriptor;
  Event published;
  std::atomic<bool> unregistering{false};
  const int main_thread = velk_recorder_thread_number();
  velk_recorder_start();
  std::thread foreign([&] {
    ASSERT_EQ(lib().c_register(), 1);
    velk_leave_blocking_section();
    descriptor.set(lib().self(Val_unit));
    velk_enter_blocking_section();
    published.set();
    // Unregister only once the main thread waits in its join.
    size_t marked = velk_recorder_wait_for(0, VELK_EV_USER, main_thread, 20000);
    ASSERT_NE(marked, static_cast<size_t>(-1));
    ASSERT_NE(
        velk_recorder_wait_for(marked + 1, VELK_EV_ENTER_BLOCKING_SECTION, main_thread, 20000),
        static_cast<size_t>(-1));
    unregistering = true;
    EXPECT_EQ(lib().c_unregister(), 1);
  });
  ASSERT_TRUE(published.wait_blocking());
  velk_record_user_event(0);
  lib().join(descriptor.get());
  EXPECT_TRUE(unregistering.load());
  velk_recorder_stop();
  velk::Blocking section;
  foreign.join();
}

// ---- Actions pending at a registration
// -----------------------------------------------------------

// A signal recorded before a native thread registers has a managed handler that would run at
// the first safepoint. Inside the registration the thread is not yet running managed code (its
// record has no descriptor, and a raise could only be swallowed), so the handler waits: it runs
// at the registered thread's first safepoint of its own, where what it raises reaches that code.
struct PendingHandlerRow {
  const char *name;
  // The handler's body; `ended` is the descriptor of a thread that has ended.
  std::function<void(value ended)> body;
  const char *raised; // what the safepoint raises, "" for nothing
};

void PrintTo(const PendingHandlerRow &row, std::ostream *os) {
  *os << row.name;
}

const PendingHandlerRow pending_handler_rows[] = {
    {"JoinsAnotherThread", [](value ended) { lib().join(ended); }, ""},
    {"Raises", [](value) { velk_failwith("raised by the handler"); },
     "Failure(\"raised by the handler\")"},
};

class PendingAtRegistration : public ThreadsTest,
                              public ::testing::WithParamInterface<PendingHandlerRow> {
protected:
  void TearDown() override { velk_install_signal_handler(SIGUSR1, Val_unit); }
};

TEST_P(PendingAtRegistration, HandlerRunsAtTheRegisteredThreadsFirstSafepoint) {
  const PendingHandlerRow &row = GetParam();
  GlobalSlot ended;
  ended.set(lib().thread_new(velk::closure([](value) { return Val_unit; })));
  lib().join(ended.get());
  std::atomic<int> handled{0};
  velk_install_signal_handler(SIGUSR1, velk::closure([&](value) {
                                handled.fetch_add(1);
                                row.body(ended.get());
                                return Val_unit;
                              }));
  int registered = -1, handled_in_registration = -1, handled_at_safepoint = -1;
  std::string raised = "not polled";
  {
    // Recorded, and the native thread run and joined, while this thread is in a blocking
    // section: no safepoint of its own can run the handler first.
    velk::Blocking section;
    raise(SIGUSR1);
    // A sanitizer may deliver the signal a little later.
    ASSERT_TRUE(wait_until([] { return velk_check_pending_signals() != 0; }));
    std::thread native([&] {
      registered = lib().c_register();
      handled_in_registration = handled.load();
      if (registered != 1)
        return;
      velk_leave_blocking_section();
      raised = raised_text([] { velk_poll(); });
      handled_at_safepoint = handled.load();
      velk_enter_blocking_section();
      EXPECT_EQ(lib().c_unregister(), 1);
    });
    native.join();
  }
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(handled_in_registration, 0) << "the handler ran inside the registration";
  EXPECT_EQ(handled_at_safepoint, 1);
  EXPECT_EQ(raised, row.raised);
}

INSTANTIATE_TEST_SUITE_P(Handlers, PendingAtRegistration, ::testing::ValuesIn(pending_handler_rows),
                         [](const ::testing::TestParamInfo<PendingHandlerRow> &info) {
                           return std::string(info.param.name);
                         });

// ---- Failed registrations ----------------------------------------------------------------------

struct FailureRow {
  const char *name;
  // Whether domain 0 has its tick thread when the failing registration starts.
  bool tick_thread_running;
  std::function<void()> arm;
  std::function<unsigned()> hits;
};

std::function<void()> arm_posix(PosixCall call, int error) {
  return [=] { arm_posix_failure(call, error, 0, 1, Caller::library_only); };
}
std::function<unsigned()> posix_hits(PosixCall call) {
  return [=] { return posix_failures_hit(call); };
}
std::function<void()> arm_fault(velk_fault_point point, unsigned skip = 0) {
  return [=] { velk_fault_arm(point, skip, 1); };
}
std::function<unsigned()> fault_hits(velk_fault_point point) {
  return [=] { return velk_fault_hits(point); };
}

const FailureRow failure_rows[] = {
    {"TickThread", false, arm_posix(PosixCall::pthread_create, EAGAIN),
     posix_hits(PosixCall::pthread_create)},
    {"Record", true, arm_fault(VELK_FAULT_STAT_ALLOC_NOEXC),
     fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC)},
    {"Stack", true, arm_fault(VELK_FAULT_ALLOC_MAIN_STACK),
     fault_hits(VELK_FAULT_ALLOC_MAIN_STACK)},
    {"Profiler", true, arm_fault(VELK_FAULT_MEMPROF_NEW_THREAD),
     fault_hits(VELK_FAULT_MEMPROF_NEW_THREAD)},
    // The record is the registration's first native block, the termination event its second.
    {"EventMemory", true, arm_fault(VELK_FAULT_STAT_ALLOC_NOEXC, 1),
     fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC)},
    {"EventMutex", true, arm_posix(PosixCall::pthread_mutex_init, ENOMEM),
     posix_hits(PosixCall::pthread_mutex_init)},
    {"EventCondition", true, arm_posix(PosixCall::pthread_cond_init, EAGAIN),
     posix_hits(PosixCall::pthread_cond_init)},
};

void PrintTo(const FailureRow &row, std::ostream *os) {
  *os << row.name;
}

class ForeignFailure : public ThreadsTest, public ::testing::WithParamInterface<FailureRow> {};

// A registration that fails returns 0 and leaves nothing behind: no record, stack, profiler
// state, signal stack or event, no key, no id drawn, and no hold on domain 0's master lock, so
// that the next registration succeeds and the main thread goes on running.
TEST_P(ForeignFailure, LeavesNothingBehind) {
  const FailureRow &row = GetParam();
  intnat last_id = 0;
  if (row.tick_thread_running) {
    on_foreign_thread([&] {
      // The first registration starts domain 0's tick thread, which then stays. Once it has
      // ticked, it has freed its start arguments and allocates nothing more.
      velk_recorder_start();
      ASSERT_EQ(lib().c_register(), 1);
      last_id = registered_id();
      ASSERT_EQ(lib().c_unregister(), 1);
      ASSERT_NE(velk_recorder_wait_for(0, VELK_EV_INTERRUPT_SELF, -1, 20000),
                static_cast<size_t>(-1));
      velk_recorder_stop();
    });
  }
  // Counted after a collection each time: the events of dead status blocks go with their
  // finalizers, whenever a collection happens to run them.
  velk_gc_collect();
  const std::string before = live_counts_text();
  on_foreign_thread([&] {
    row.arm();
    int result = lib().c_register();
    velk_fault_disarm_all();
    disarm_posix_failures();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(row.hits(), 1u);
    EXPECT_EQ(pthread_getspecific(*lib().key), nullptr);
  });
  velk_gc_collect();
  EXPECT_EQ(live_counts_text(), before);
  on_foreign_thread([&] {
    ASSERT_EQ(lib().c_register(), 1);
    EXPECT_EQ(registered_id(), last_id + 1);
    EXPECT_EQ(lib().c_unregister(), 1);
  });
  // The main thread still takes turns with other threads.
  { velk::Blocking section; }
  Counter ran;
  value t = lib().thread_new(velk::closure([&](value) {
    ran.add();
    return Val_unit;
  }));
  lib().join(t);
  EXPECT_EQ(ran.get(), 1);
  EXPECT_EQ(thread_id_of(lib().self(Val_unit)), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ForeignFailure, ::testing::ValuesIn(failure_rows),
                         [](const ::testing::TestParamInfo<FailureRow> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

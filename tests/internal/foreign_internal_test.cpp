// SPDX-License-Identifier: MIT
// Native threads as the thread table sees them: a registered thread's record sits in domain 0's
// ring right after the active thread, with domain_id 0, whatever domain started the thread;
// a failed registration leaves domain 0's ring, tick thread and master lock as they were.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle2_internal.hpp"
#include "lifecycle2_support.hpp"
#include "registry_support.hpp"
#include "timing.h"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

// Runs `body` on a new plain OS thread; the calling thread, which holds a domain, waits inside a
// blocking section.
void on_foreign_thread(const std::function<void()> &body) {
  std::thread t(body);
  velk::Blocking section;
  t.join();
}

using ForeignInternal = LinkedThreadsTest;

TEST_F(ForeignInternal, RecordJoinsDomainZeroRingAfterTheActiveThread) {
  ASSERT_EQ(ring_size(0), 1);
  ASSERT_EQ(thread_table[0].tick_thread_running, 0);
  velk_thread_t main = main_record;
  bool checked = false;
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    value creator = velk_thread_new(velk::closure([&](value) {
      const int creator_domain = velk_state->id;
      EXPECT_NE(creator_domain, 0);
      on_foreign_thread([&] {
        // Native code that works for the creator's domain.
        velk_init_domain_self(creator_domain);
        ASSERT_EQ(velk_c_thread_register(), 1);
        auto rec = static_cast<velk_thread_t>(pthread_getspecific(velk_thread_key));
        ASSERT_NE(rec, nullptr);
        velk_leave_blocking_section();
        EXPECT_EQ(velk_state->id, 0);
        EXPECT_EQ(rec->domain_id, 0);
        EXPECT_EQ(thread_table[0].active_thread, rec);
        EXPECT_EQ(ring_size(0), 2);
        EXPECT_EQ(rec->prev, main);
        EXPECT_EQ(main->next, rec);
        EXPECT_EQ(rec->descr, velk_thread_self(Val_unit));
        EXPECT_EQ(Field(rec->descr, 1), Val_unit);
        EXPECT_NE(rec->signal_stack, nullptr);
        // Registration started domain 0's tick thread; the creator's domain has its own.
        EXPECT_EQ(thread_table[0].tick_thread_running, 1);
        EXPECT_TRUE(velk_thread_ring_is_consistent(0));
        checked = true;
        velk_enter_blocking_section();
        EXPECT_EQ(velk_c_thread_unregister(), 1);
        EXPECT_EQ(pthread_getspecific(velk_thread_key), nullptr);
      });
      EXPECT_EQ(velk_state->id, creator_domain);
      return Val_unit;
    }));
    velk_thread_join(creator);
    return Val_unit;
  }));
  velk_domain_join(domain);
  EXPECT_TRUE(checked);
  EXPECT_EQ(ring_size(0), 1);
  EXPECT_EQ(thread_table[0].active_thread, main_record);
  EXPECT_EQ(main_record->next, main_record);
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
}

struct FailureRow {
  const char *name;
  bool tick_thread_running; // domain 0 has its tick thread when the registration fails
  std::function<void()> arm;
};

const FailureRow failure_rows[] = {
    {"TickThread", false,
     [] { arm_posix_failure(PosixCall::pthread_create, EAGAIN, 0, 1, Caller::any); }},
    {"Record", true, [] { velk_fault_arm(VELK_FAULT_STAT_ALLOC_NOEXC, 0, 1); }},
    {"Descriptor", true,
     [] { arm_posix_failure(PosixCall::pthread_mutex_init, ENOMEM, 0, 1, Caller::any); }},
};

void PrintTo(const FailureRow &row, std::ostream *os) {
  *os << row.name;
}

class ForeignInternalFailure : public LinkedThreadsTest,
                               public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ForeignInternalFailure, DomainZeroStaysAsItWas) {
  const FailureRow &row = GetParam();
  on_foreign_thread([&] {
    if (row.tick_thread_running) {
      ASSERT_EQ(velk_c_thread_register(), 1);
      ASSERT_EQ(velk_c_thread_unregister(), 1);
    }
    row.arm();
    EXPECT_EQ(velk_c_thread_register(), 0);
    velk_fault_disarm_all();
    disarm_posix_failures();
    EXPECT_EQ(pthread_getspecific(velk_thread_key), nullptr);
  });
  st_masterlock *m = &thread_table[0].thread_lock;
  EXPECT_EQ(ring_size(0), 1);
  EXPECT_EQ(thread_table[0].active_thread, main_record);
  EXPECT_TRUE(velk_thread_ring_is_consistent(0));
  EXPECT_EQ(thread_table[0].tick_thread_running, row.tick_thread_running ? 1 : 0);
  EXPECT_TRUE(master_lock_busy(m));
  EXPECT_EQ(st_masterlock_waiters(m), 0u);
  {
    velk::Blocking section;
    EXPECT_FALSE(master_lock_busy(m));
  }
  EXPECT_EQ(pthread_getspecific(velk_thread_key), main_record);
  EXPECT_EQ(thread_table[0].active_thread, main_record);
}

INSTANTIATE_TEST_SUITE_P(Rows, ForeignInternalFailure, ::testing::ValuesIn(failure_rows),
                         [](const ::testing::TestParamInfo<FailureRow> &info) {
                           return std::string(info.param.name);
                         });

// While a native thread registers, it is its domain's active thread before its descriptor
// exists. Whatever runs in it meanwhile must cope: a join of another thread is not taken for a
// join of itself, and an interrupt does not hand the domain over in the middle of it but stays
// asked for.
TEST_F(ForeignInternal, ARecordWithoutDescriptorYetJoinsAndTakesNoTurnAtAnInterrupt) {
  GlobalSlot ended;
  ended.set(velk_thread_new(velk::closure([](value) { return Val_unit; })));
  velk_thread_join(ended.get());
  std::atomic<int> waiter_ran{0};
  on_foreign_thread([&] {
    ASSERT_EQ(velk_c_thread_register(), 1);
    velk_leave_blocking_section();
    auto rec = static_cast<velk_thread_t>(pthread_getspecific(velk_thread_key));
    value descr = rec->descr;
    velk::Root descr_root(descr);

    rec->descr = Val_unit;
    const value joined = velk_thread_join(ended.get());
    rec->descr = descr;
    EXPECT_EQ(joined, Val_unit);

    value waiter = velk_thread_new(velk::closure([&](value) {
      waiter_ran = 1;
      return Val_unit;
    }));
    velk::Root waiter_root(waiter);
    ASSERT_TRUE(
        wait_until([] { return st_masterlock_waiters(&thread_table[0].thread_lock) == 1; }));
    rec->descr = Val_unit;
    velk_state->requested_external_interrupt.store(1);
    velk_thread_interrupt_hook();
    const uintnat still_asked = velk_state->requested_external_interrupt.load();
    const int ran = waiter_ran.load();
    rec->descr = descr;
    EXPECT_EQ(ran, 0) << "the domain was handed over in the middle of a registration";
    EXPECT_EQ(still_asked, 1u) << "the interrupt request was lost";

    velk_thread_interrupt_hook();
    EXPECT_EQ(waiter_ran.load(), 1) << "the request, once the record is complete, did not yield";
    velk_thread_join(waiter);
    velk_enter_blocking_section();
    EXPECT_EQ(velk_c_thread_unregister(), 1);
  });
}

// A tick's request that comes while a native thread registers is not served in the middle of the
// registration, but at the next safepoint after it, by whichever thread runs domain 0 then: not a
// tick later. The request comes (as a tick's would) when the registering thread installs its
// signal stack, with its record linked and no descriptor yet; three registered threads then wait
// for domain 0's master lock. The first of them to get it polls once: the poll must hand the
// domain to another before the first goes on. (Three, not two: a waiter that wakes and finds the
// lock taken again leaves the count of waiters for a moment, and with two others one is always
// counted.) The tick period is a second, so that no tick of domain 0's tick thread falls into
// the run.
struct RequestDuringRegistration {
  Event go;                      // the waiting threads leave their blocking sections
  std::atomic<bool> made{false}; // all three waited while the registration was under way
};

// Acts in the registering thread only: its record has no descriptor yet.
bool request_an_interrupt_and_let_the_waiters_come(void *data) {
  auto *r = static_cast<RequestDuringRegistration *>(data);
  auto th = static_cast<velk_thread_t>(pthread_getspecific(velk_thread_key));
  if (velk_state == nullptr || th == nullptr || th->descr != Val_unit)
    return false;
  velk_state->requested_external_interrupt.store(1, std::memory_order_release);
  velk_interrupt_self();
  r->go.set();
  r->made = wait_until([] { return st_masterlock_waiters(&thread_table[0].thread_lock) == 3; });
  return true;
}

TEST_F(ForeignInternal, ARequestDeferredByARegistrationIsServedAtTheNextSafepoint) {
  tick_period_msec = tick_max_msec; // before domain 0's tick thread exists
  constexpr uintnat got_lock = 10, after_poll = 20;
  RequestDuringRegistration request;
  Counter registered;
  auto waiting_thread = [&](uintnat n) {
    ASSERT_EQ(velk_c_thread_register(), 1);
    registered.add();
    ASSERT_TRUE(request.go.wait());
    velk_leave_blocking_section();
    velk_record_user_event(got_lock + n);
    velk_poll();
    velk_record_user_event(after_poll + n);
    velk_enter_blocking_section();
    EXPECT_EQ(velk_c_thread_unregister(), 1);
  };
  velk_recorder_start();
  {
    velk::Blocking section;
    std::thread first(waiting_thread, 1), second(waiting_thread, 2), third(waiting_thread, 3);
    ASSERT_TRUE(registered.wait_for_at_least(3));
    run_at_next_posix_call(PosixCall::sigaltstack, request_an_interrupt_and_let_the_waiters_come,
                           &request);
    std::thread registering([] {
      ASSERT_EQ(velk_c_thread_register(), 1);
      EXPECT_EQ(velk_c_thread_unregister(), 1);
    });
    registering.join();
    first.join();
    second.join();
    third.join();
  }
  velk_recorder_stop();
  disarm_posix_failures();
  ASSERT_TRUE(request.made) << "the three threads did not come to wait during the registration";
  std::vector<uintnat> order;
  std::string trace; // the steps of the waiting threads and the hook's calls, by recorder thread
  for (const velk_event &ev : recorded_events()) {
    if (ev.kind == VELK_EV_USER)
      order.push_back(ev.arg);
    if (ev.kind == VELK_EV_USER || ev.kind == VELK_EV_EXTERNAL_INTERRUPT_HOOK)
      trace += std::to_string(ev.thread) + ":" +
               (ev.kind == VELK_EV_USER ? std::to_string(ev.arg) : "hook") + " ";
  }
  SCOPED_TRACE(trace);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_GE(order[0], got_lock);
  EXPECT_LT(order[0], after_poll);
  EXPECT_GE(order[1], got_lock);
  EXPECT_LT(order[1], after_poll)
      << "the first thread to run after the registration went past its poll without yielding";
}

} // namespace

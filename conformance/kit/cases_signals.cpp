// SPDX-License-Identifier: MIT
// Signals meet the library at three points: a yield runs the pending handlers first, a signal
// recorded while another thread ran is handled at the next safepoint of the thread that runs
// after it, and a handler pending at a native thread's registration waits for that thread's
// first safepoint. And the backup thread: a host that has one serves interrupts while every thread
// is outside managed code, and the library leaves the request there for the running thread.
#include <signal.h>

#include "kit.hpp"

namespace {

using namespace kit;

// ---- Handlers --------------------------------------------------------------------------------

std::atomic<int> handled{0};
std::atomic<bool> handler_raises{false};

value count_signal(value, value) {
  handled.fetch_add(1);
  if (handler_raises.load())
    velk_failwith("raised by the signal handler");
  return Val_unit;
}

int install_handler() {
  return velk_host_install_signal_handler(closure_of(count_signal));
}

value yield_now(value, value) {
  return lib().yield(Val_unit);
}

void yield_runs_handlers_case() {
  step("a signal is recorded, and the thread yields");
  int signo = install_handler();
  raise(signo);
  lib().yield(Val_unit);
  KIT_CHECK(handled.load() == 1,
            "velk_thread_yield returned with a recorded signal's handler run " +
                std::to_string(handled.load()) + " times, not once");
  handler_raises.store(true);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(yield);
  yield = closure_of(yield_now);
  raise(signo);
  check_raised(raised_by(yield, Val_unit), "raised by the signal handler",
               "velk_thread_yield with a pending signal whose handler raises");
  VELK_ROOTS_END();
  KIT_CHECK(handled.load() == 2,
            "the raising handler ran " + std::to_string(handled.load() - 1) + " times, not once");
}

// ---- Across a hand-over ----------------------------------------------------------------------

int signo_for_other = 0;
std::atomic<bool> other_ran{false};

// Records a signal and ends: its end hands the domain over with no safepoint in between.
void record_and_end(value) {
  raise(signo_for_other);
  other_ran.store(true);
}

void across_handover_case() {
  signo_for_other = install_handler();
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(record_and_end);
  step("another thread records a signal and ends; this thread waits for its turn, then polls");
  repeat_until([] { return other_ran.load(); }, [] { lib().yield(Val_unit); },
               "the other thread to take the domain at a velk_thread_yield");
  velk_poll();
  KIT_CHECK(handled.load() == 1, "a signal recorded while another thread ran was handled " +
                                     std::to_string(handled.load()) +
                                     " times by the next safepoint of the thread that ran next");
  join(d);
  VELK_ROOTS_END();
}

// ---- At a registration -----------------------------------------------------------------------

value poll_now(value) {
  velk_poll();
  return Val_unit;
}

// A native thread registers while a raising handler is pending. The registration allocates the
// thread's descriptor before the thread can take a raise: the handler must wait for the thread's
// first safepoint, where its raise reaches the code that polls.
void *register_with_a_handler_pending(void *) {
  step("a native thread registers while a raising signal handler is pending");
  const int registered = lib().c_register();
  const int handled_inside = handled.load();
  KIT_CHECK(handled_inside == 0, "a pending signal's handler ran inside velk_c_thread_register: "
                                 "the host ran managed code inside an allocation");
  KIT_CHECK(registered == 1,
            "velk_c_thread_register returned 0 with a signal's handler pending, which did not run");
  velk_leave_blocking_section();
  step("the registered thread polls, where the pending handler runs");
  check_raised(raised_text(poll_now, Val_unit), "raised by the signal handler",
               "velk_poll in a thread just registered, with a raising handler pending");
  velk_enter_blocking_section();
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  return nullptr;
}

void pending_at_registration_case() {
  int signo = install_handler();
  handler_raises.store(true);
  // Recorded, and the native thread run to its end, while this thread is outside managed code:
  // no safepoint of this thread can run the handler first.
  velk_enter_blocking_section();
  raise(signo);
  repeat_until([] { return velk_check_pending_signals() != 0; }, [] { sched_yield(); },
               "the signal to be recorded");
  pthread_join(start_native(register_with_a_handler_pending), nullptr);
  velk_leave_blocking_section();
  KIT_CHECK(handled.load() == 1,
            "the handler ran " + std::to_string(handled.load()) + " times, not once");
}

// ---- The backup thread -----------------------------------------------------------------------

std::atomic<int> backup_calls{0};
void (*library_hook)(void) = nullptr;

void counting_hook(void) {
  if (velk_bt_is_self() != 0)
    backup_calls.fetch_add(1);
  library_hook();
}

Event outside_gate;
std::atomic<bool> outside_done{false};

void waits_outside(value) {
  velk_enter_blocking_section();
  outside_gate.wait("the main thread to open the gate");
  velk_leave_blocking_section();
  outside_done.store(true);
}

void backup_case() {
  library_hook = velk_domain_external_interrupt_hook;
  velk_domain_external_interrupt_hook = counting_hook;
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(waits_outside); // the tick thread runs from here on
  step("every thread waits outside managed code while ticks come");
  // Every thread outside managed code for a few tick periods: the ticks reach the backup thread.
  velk_enter_blocking_section();
  repeat_until([] { return backup_calls.load() >= 3; }, [] { sched_yield(); },
               "the backup thread to serve three ticks while every thread is outside managed "
               "code");
  outside_gate.set();
  velk_leave_blocking_section();
  // Back in managed code, the ticks hand the domain to the thread that left its blocking section.
  repeat_until([] { return outside_done.load(); }, [] { velk_poll(); },
               "a tick to hand the domain to the other thread after the backup thread served");
  join(d);
  VELK_ROOTS_END();
  velk_domain_external_interrupt_hook = library_hook;
}

} // namespace

namespace kit {

void add_signal_cases(Cases &cases) {
  cases.push_back({"signals.yield-runs-the-pending-handlers",
                   "Signals: velk_process_pending_actions runs the managed handlers of the signals "
                   "recorded so far, and what a handler raises comes out of it (velk_thread_yield "
                   "calls it first).",
                   needs_signals, true, yield_runs_handlers_case});
  cases.push_back({"signals.recorded-while-another-thread-ran-reach-the-next-safepoint",
                   "Signals across hand-overs: a signal recorded while another thread of the "
                   "domain ran is handled at the next safepoint of the thread that runs after it "
                   "(the library calls velk_set_action_pending on the domain state when "
                   "velk_check_pending_signals says so after a hand-over).",
                   needs_signals, true, across_handover_case});
  cases.push_back({"signals.pending-at-a-registration-wait-for-its-first-safepoint",
                   "Safepoints: an allocation runs no signal handler (no managed code), so that a "
                   "native thread's registration, which allocates its descriptor before the "
                   "thread can take a raise, leaves a pending handler for the registered thread's "
                   "first velk_poll, where its raise reaches the code that polls.",
                   needs_signals,
                   true,
                   pending_at_registration_case,
                   {no_managed_code_in_an_allocation}});
  cases.push_back({"backup.serves-interrupts-while-every-thread-is-outside",
                   "The backup thread: while every thread of the domain is outside managed code, "
                   "the host's backup thread calls velk_domain_external_interrupt_hook with "
                   "velk_bt_is_self() true (the library leaves the request for the running "
                   "thread), and gives the domain back to a thread that returns to managed code "
                   "(velk_bt_enter_velk, then the domain lock).",
                   needs_backup_thread, true, backup_case});
}

} // namespace kit

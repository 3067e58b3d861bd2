// SPDX-License-Identifier: MIT
// The tick thread as managed code meets it: started by the first thread of a domain, also when
// that thread is a registered native one, started again after velk_thread_cleanup stopped it,
// and ticking at the period VELK_TICK_MS gives (or at the default, with a line on stderr, when
// the value is refused). A hand-over between threads that only compute comes from ticks alone,
// so each case waits for one with a bound of many periods. And errno, which the library's calls
// leave as native code set it.
#include <errno.h>
#include <sched.h>
#include <string.h>

#include "kit.hpp"

namespace {

using namespace kit;

// Many tick periods: a hand-over that does not come by then will not come.
constexpr std::chrono::milliseconds tick_bound{3000};

// ---- A registration starts the tick thread -----------------------------------------------------

Event native_computes;
std::atomic<bool> main_came_back{false};

// Registers (the domain's first thread besides its own, so no tick thread runs yet) and computes:
// only a tick can give domain 0 back to the main thread, which waits for it.
void *register_and_compute(void *) {
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
  velk_leave_blocking_section();
  step("the registered thread computes, so that only a tick gives domain 0 back");
  native_computes.set();
  repeat_until_within(
      tick_bound, [] { return main_came_back.load(); }, [] { velk_poll(); },
      "domain 0's main thread to get the domain back at a tick while a "
      "registered thread computes (did the registration start the tick thread?)");
  velk_enter_blocking_section();
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  return nullptr;
}

void registration_starts_the_tick_case() {
  velk_enter_blocking_section();
  pthread_t t = start_native(register_and_compute);
  native_computes.wait("the native thread to register and compute");
  velk_leave_blocking_section(); // the domain comes back at a tick
  main_came_back.store(true);
  step("the main thread got the domain back at a tick; it joins the native thread");
  join_native_blocking(t);
}

// ---- Ticks after velk_thread_cleanup -----------------------------------------------------------

std::atomic<bool> worker_started{false};
std::atomic<bool> main_ran_again{false};

void compute_until_main_ran_again(value) {
  worker_started.store(true);
  step("the new thread computes until the main thread has run again");
  repeat_until_within(
      tick_bound, [] { return main_ran_again.load(); }, [] { velk_poll(); },
      "the main thread to get the domain back at a tick");
}

void ticks_after_cleanup_case() {
  join(spawn([](value) {})); // the tick thread starts with the first thread
  step("velk_thread_cleanup stops the tick thread");
  lib().cleanup(Val_unit);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(compute_until_main_ran_again);
  step("the main thread computes until its new thread starts at a tick");
  repeat_until_within(
      tick_bound, [] { return worker_started.load(); }, [] { velk_poll(); },
      "a thread created after velk_thread_cleanup to start at a tick while the "
      "main thread computes (did the creation start a tick thread again?)");
  main_ran_again.store(true);
  join(d);
  VELK_ROOTS_END();
}

// ---- The tick period -------------------------------------------------------------------------

constexpr int long_period_ms = 400;
std::atomic<long> started_at_ms{0};

long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The main thread computes after a creation: its new thread starts at the first tick, which the
// tick thread asks for a whole period after it started (with the creation).
long first_tick_after_a_creation_ms() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  const long before = now_ms();
  d = spawn([](value) { started_at_ms.store(now_ms()); });
  step("the main thread computes until its new thread starts at the first tick");
  repeat_until_within(
      tick_bound + std::chrono::milliseconds(long_period_ms),
      [] { return started_at_ms.load() != 0; }, [] { velk_poll(); },
      "the first tick to hand the domain to a new thread");
  join(d);
  VELK_ROOTS_END();
  return started_at_ms.load() - before;
}

void long_period_case() {
  const long waited = first_tick_after_a_creation_ms();
  // A sleep never ends early; the margin is for the clocks' granularity.
  KIT_CHECK(waited >= long_period_ms * 3 / 4,
            "with VELK_TICK_MS=" + std::to_string(long_period_ms) +
                ", a thread that waited for a computing one got the domain after " +
                std::to_string(waited) +
                " ms, less than a tick period: the library ticks at "
                "another period");
}

void refused_period_case() {
  StderrCapture capture;
  initialize();
  std::string printed = capture.take();
  for (const char *words : {"VELK_TICK_MS=\"5ms\"", "the default tick period of 50 ms is used"})
    KIT_CHECK(printed.find(words) != std::string::npos,
              "velk_thread_initialize with VELK_TICK_MS=\"5ms\" printed \"" + printed +
                  "\", which lacks \"" + words + "\"");
  first_tick_after_a_creation_ms();
}

// ---- errno -----------------------------------------------------------------------------------

std::atomic<bool> yielder_stop{false};

void yield_until_told(value) {
  while (!yielder_stop.load())
    lib().yield(Val_unit);
}

void *register_twice_keeping_errno(void *) {
  errno = EDOM;
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
  KIT_CHECK(errno == EDOM,
            "velk_c_thread_register changed errno from EDOM to " + std::to_string(errno));
  errno = EDOM;
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  KIT_CHECK(errno == EDOM,
            "velk_c_thread_unregister changed errno from EDOM to " + std::to_string(errno));
  return nullptr;
}

void check_errno_kept(const char *call, const std::function<void()> &fn) {
  step(std::string("errno across ") + call);
  errno = EDOM;
  fn();
  const int after = errno;
  KIT_CHECK(after == EDOM, std::string(call) + " changed errno from EDOM to " +
                               std::to_string(after) + " (" + strerror(after) +
                               "): native code reads errno after it");
}

void errno_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  VELK_LOCAL(ended);
  check_errno_kept("velk_thread_new", [&] { ended = spawn([](value) {}); });
  check_errno_kept("velk_thread_join", [&] { join(ended); });
  d = spawn(yield_until_told); // a thread that takes every turn it gets
  check_errno_kept("velk_thread_yield with a hand-over", [] { lib().yield(Val_unit); });
  check_errno_kept("a blocking section with hand-overs", [] {
    velk_enter_blocking_section();
    errno = EDOM;
    sched_yield();
    velk_leave_blocking_section();
  });
  check_errno_kept("a tick's hand-over at velk_poll", [] {
    request_interrupt();
    velk_poll();
  });
  yielder_stop.store(true);
  join(d);
  check_errno_kept("velk_thread_cleanup stopping the tick thread", [] { lib().cleanup(Val_unit); });
  velk_enter_blocking_section();
  pthread_join(start_native(register_twice_keeping_errno), nullptr);
  velk_leave_blocking_section();
  VELK_ROOTS_END();
}

} // namespace

namespace kit {

void add_tick_cases(Cases &cases) {
  const char *ticks = "Ticks: velk_interrupt_self, called by the library's tick thread without "
                      "any lock, makes the host call velk_domain_external_interrupt_hook at the "
                      "running thread's next safepoint (velk_poll here).";
  cases.push_back({"tick.a-registration-starts-the-tick-thread",
                   std::string(ticks) +
                       " The library starts domain 0's tick thread at a native thread's "
                       "registration when none runs.",
                   needs_nothing, true, registration_starts_the_tick_case});
  cases.push_back({"tick.comes-back-after-a-cleanup",
                   std::string(ticks) +
                       " After velk_thread_cleanup stopped the tick thread, the next creation "
                       "starts one again.",
                   needs_nothing, true, ticks_after_cleanup_case});
  cases.push_back({"tick.velk-tick-ms-sets-the-period",
                   std::string(ticks) +
                       " The library ticks at the period of VELK_TICK_MS, read once at "
                       "velk_thread_initialize: here 400 ms, so the first tick comes no sooner.",
                   needs_nothing,
                   true,
                   long_period_case,
                   {},
                   false,
                   {{"VELK_TICK_MS", std::to_string(long_period_ms)}}});
  cases.push_back({"tick.a-refused-velk-tick-ms-is-told-and-the-default-used",
                   std::string(ticks) +
                       " A value of VELK_TICK_MS that is no whole number of milliseconds is "
                       "reported by one line on stderr, and the default period is used.",
                   needs_nothing,
                   false,
                   refused_period_case,
                   {},
                   false,
                   {{"VELK_TICK_MS", "5ms"}}});
  cases.push_back({"tick.errno-survives-the-librarys-calls",
                   "errno: the host's velk_leave_blocking_section gives the caller back its "
                   "errno, whatever its hook did; the library's own calls (creation, join, "
                   "yield, hand-overs, stopping the tick thread, registration) leave errno as "
                   "native code set it.",
                   needs_nothing, true, errno_case});
}

} // namespace kit

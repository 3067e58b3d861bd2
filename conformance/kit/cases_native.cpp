// SPDX-License-Identifier: MIT
// OS threads that the host did not create: they register with the library, call back into
// managed code, and unregister, whether domain 0 waits for them or computes; and a tick that
// comes while one registers, which must wait until the registration is done.
#include <sched.h>

#include "kit.hpp"

namespace {

using namespace kit;

// Sums the list [n; ...; 1], built through a collection in the middle.
value sum_list(value, value n) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(list);
  VELK_LOCAL(cell);
  for (intnat i = 1; i <= Long_val(n); ++i) {
    cell = velk_alloc(2, 0);
    velk_modify(&Field(cell, 0), Val_long(i));
    velk_modify(&Field(cell, 1), list);
    list = cell;
    if (i == Long_val(n) / 2)
      collect();
  }
  intnat total = 0;
  for (cell = list; cell != Val_unit; cell = Field(cell, 1))
    total += Long_val(Field(cell, 0));
  VELK_RETURN(Val_long(total));
}

// On a registered thread that runs managed code: a callback that allocates and collects.
void call_back() {
  value r = velk_callback_exn(closure_of(sum_list), Val_long(100));
  KIT_CHECK(!Is_exception_result(r),
            "a callback from a registered thread raised " + exception_text(Extract_exception(r)));
  KIT_CHECK(r == Val_long(5050), "a callback from a registered thread computed " +
                                     std::to_string(Long_val(r)) + ", not 5050");
}

// What managed code does with the pieces of its context that the host makes on first use (a
// managed stack's words, a register area, a backtrace buffer): in a callback of an OS thread the
// host never saw start.
value raise_here(value, value) {
  velk_raise_at(velk_make_exception("Kit_native_raise", Val_unit), "kit-site-of-a-native-thread");
}

value use_the_whole_context(value, value) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(w);
  w = make_witness(901);
  velk_stack_push(make_witness(902));
  velk_reg_set(1, make_witness(903));
  velk_record_backtrace(1);
  value r = velk_callback_exn(closure_of(raise_here), Val_unit);
  KIT_CHECK(Is_exception_result(r), "a raise on a registered thread came out as a result");
  velk_record_backtrace(0);
  collect();
  const std::string on =
      " of a registered native thread, after a collection (" + point(foreign_threads_work) + ")";
  check_witness(w, 901, "a local root" + on);
  check_witness(velk_stack_pop(), 902, "its managed stack" + on);
  check_witness(velk_reg_get(1), 903, "a register" + on);
  velk_reg_set(1, Val_unit);
  VELK_RETURN(Val_unit);
}

value first_registration = Val_unit; // a global root

void *register_twice(void *) {
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
  KIT_CHECK(lib().c_register() == 0, "a second velk_c_thread_register of a registered thread "
                                     "returned 1");
  velk_leave_blocking_section();
  value self = lib().self(Val_unit);
  intnat first_id = id_of(self);
  KIT_CHECK(first_id > 0, "a registered thread has the id " + std::to_string(first_id));
  velk_modify_generational_global_root(&first_registration, self);
  step("a registered thread calls back, collects and uses its stack, registers and backtrace");
  call_back();
  value r = velk_callback_exn(closure_of(use_the_whole_context), Val_unit);
  KIT_CHECK(!Is_exception_result(r),
            "a callback on a registered thread raised " + exception_text(Extract_exception(r)));
  velk_enter_blocking_section();
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  KIT_CHECK(lib().c_unregister() == 0, "a second velk_c_thread_unregister returned 1");
  // A new registration of the same OS thread is a new thread of the library.
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register after an unregistration returned 0");
  velk_leave_blocking_section();
  intnat second_id = id_of(lib().self(Val_unit));
  KIT_CHECK(second_id > first_id, "the second registration's id " + std::to_string(second_id) +
                                      " is not above the first's " + std::to_string(first_id));
  call_back();
  velk_enter_blocking_section();
  KIT_CHECK(lib().c_unregister() == 1, "the second velk_c_thread_unregister returned 0");
  return nullptr;
}

void register_case() {
  velk_register_generational_global_root(&first_registration);
  // Registration waits for domain 0: this thread gives it up while it waits.
  join_native_blocking(start_native(register_twice));
  // The registration ended: its descriptor's join returns at once.
  join(first_registration);
  velk_remove_generational_global_root(&first_registration);
}

// ---- Registrations while domain 0 computes ---------------------------------------------------

constexpr int natives = 2;
constexpr int rounds = 2;
std::atomic<int> natives_done{0};

void *register_rounds(void *) {
  for (int r = 0; r < rounds; ++r) {
    KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
    velk_leave_blocking_section();
    call_back();
    velk_enter_blocking_section();
    KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  }
  natives_done.fetch_add(1);
  return nullptr;
}

void computing_case() {
  // The tick thread runs from the first thread on: domain 0 gives way at its ticks only.
  join(spawn([](value) {}));
  pthread_t t[natives];
  for (pthread_t &thread : t)
    thread = start_native(register_rounds);
  repeat_until([] { return natives_done.load() == natives; }, [] { velk_poll(); },
               "native threads to register, call back and unregister while domain 0 computes");
  for (pthread_t thread : t)
    join_native_blocking(thread);
}

// ---- A tick while a thread registers ---------------------------------------------------------

// A native thread registers again and again while ticks come every millisecond, until a tick
// finds it at the first safepoint of a registration (the allocation of its descriptor). There
// the hook below makes a second native thread wait for domain 0, and only then lets the
// library's hook run. The library must not hand the domain over there: the registering thread
// has no descriptor yet, and must finish first.
std::atomic<pid_t> first_tid{0};
std::atomic<bool> first_registering{false};
std::atomic<bool> second_about_to_register{false};
std::atomic<pid_t> second_tid{0};
std::atomic<bool> second_registered{false};
std::atomic<bool> window_seen{false};
std::atomic<bool> handed_over_in_window{false};
void (*library_interrupt_hook)(void) = nullptr;
pthread_t second_thread;

void *second_registers(void *) {
  second_tid.store(current_tid());
  second_about_to_register.store(true);
  KIT_CHECK(lib().c_register() == 1, "the second velk_c_thread_register returned 0");
  second_registered.store(true);
  KIT_CHECK(lib().c_unregister() == 1, "the second velk_c_thread_unregister returned 0");
  return nullptr;
}

void hook_watching_the_registration(void) {
  const bool in_window =
      current_tid() == first_tid.load() && first_registering.load() && !window_seen.exchange(true);
  if (in_window) {
    step("a tick came inside a registration: a second native thread is made to wait for "
         "domain 0");
    second_thread = start_native(second_registers);
    repeat_until([] { return second_about_to_register.load(); }, [] { sched_yield(); },
                 "the second native thread to start");
    wait_until_asleep(second_tid.load(), "the second native thread to wait for domain 0");
    velk_state->requested_external_interrupt.store(1, std::memory_order_release);
  }
  library_interrupt_hook();
  if (in_window && second_registered.load())
    handed_over_in_window.store(true);
}

void *first_registers(void *) {
  first_tid.store(current_tid());
  auto deadline = std::chrono::steady_clock::now() + wait_limit() / 2;
  while (!window_seen.load()) {
    KIT_CHECK(std::chrono::steady_clock::now() < deadline,
              "no tick reached the first safepoint of any registration (the allocation of its "
              "descriptor) within " +
                  std::to_string((wait_limit() / 2).count()) +
                  " ms of registrations: allocations are the host's safepoints for interrupts");
    first_registering.store(true);
    const int registered = lib().c_register();
    first_registering.store(false);
    KIT_CHECK(registered == 1, "the first native thread's velk_c_thread_register returned 0");
    KIT_CHECK(!handed_over_in_window.load(),
              "the library handed domain 0 to another thread in the middle of a registration, "
              "at the first safepoint of the registering thread (whose record has no "
              "descriptor yet)");
    KIT_CHECK(lib().c_unregister() == 1, "the first velk_c_thread_unregister returned 0");
  }
  return nullptr;
}

void tick_in_a_registration_case() {
  join(spawn([](value) {})); // the tick thread runs from here on
  library_interrupt_hook = velk_domain_external_interrupt_hook;
  velk_domain_external_interrupt_hook = hook_watching_the_registration;
  step("a native thread registers again and again while ticks come");
  velk_enter_blocking_section();
  pthread_join(start_native(first_registers), nullptr);
  pthread_join(second_thread, nullptr);
  velk_leave_blocking_section();
  velk_domain_external_interrupt_hook = library_interrupt_hook;
}

} // namespace

namespace kit {

void add_native_cases(Cases &cases) {
  cases.push_back({"native.register-call-back-and-unregister",
                   "Native threads: velk_init_domain_self binds an OS thread the host did not "
                   "create without taking any lock, and every operation of the interface "
                   "(allocations, callbacks, collections, blocking sections, global roots) works "
                   "on it once the library has given it domain 0.",
                   needs_nothing,
                   true,
                   register_case,
                   {foreign_threads_work},
                   true});
  cases.push_back({"native.registrations-get-their-turn-while-domain-0-computes",
                   "Ticks and native threads: a native thread that waits to register (for domain "
                   "0's master lock) gets the domain at a tick while domain 0 only computes; the "
                   "host runs the interrupt hook at its safepoints (velk_poll).",
                   needs_nothing,
                   true,
                   computing_case,
                   {foreign_threads_work}});
  cases.push_back(
      {"native.a-tick-waits-until-a-registration-is-done",
       "Ticks and native threads: the host calls velk_domain_external_interrupt_hook at a "
       "registering thread's first safepoint (the allocation of its descriptor) when an "
       "interrupt is pending; the library leaves the request pending there, for the next "
       "safepoint after the registration.",
       needs_nothing,
       true,
       tick_in_a_registration_case,
       {},
       false,
       {{"VELK_TICK_MS", "1"}}});
}

} // namespace kit

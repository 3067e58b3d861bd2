// SPDX-License-Identifier: MIT
// OS threads that the host did not create: they register with the library, call back into
// managed code, and unregister, whether domain 0 waits for them or computes.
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
      velk_host_collect();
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
  call_back();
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

} // namespace

namespace kit {

void add_native_cases(Cases &cases) {
  cases.push_back({"native.register-call-back-and-unregister",
                   "Native threads: velk_init_domain_self binds an OS thread the host did not "
                   "create without taking any lock, and every operation of the interface "
                   "(allocations, callbacks, collections, blocking sections, global roots) works "
                   "on it once the library has given it domain 0.",
                   needs_nothing, true, register_case});
  cases.push_back({"native.registrations-get-their-turn-while-domain-0-computes",
                   "Ticks and native threads: a native thread that waits to register (for domain "
                   "0's master lock) gets the domain at a tick while domain 0 only computes; the "
                   "host runs the interrupt hook at its safepoints (velk_poll).",
                   needs_nothing, true, computing_case});
}

} // namespace kit

// SPDX-License-Identifier: MIT
// Misuse that must end in a clear error, raised through the host like any raise (or, for the
// native API, a result of 0), after which the library goes on working.
#include <pthread.h>

#include "kit.hpp"

namespace {

using namespace kit;

// Shared description of the cases that expect a raise. Two of them append a sentence of their own,
// and wrap it in std::string first because + cannot join two character arrays.
const char raises_through_the_host[] =
    "Raises from the library: velk_failwith raises a C++ exception of the host's own type that "
    "unwinds through the library's C++ frames (which catch (...) to undo their work, and rethrow) "
    "to the innermost velk_callback_exn, which returns it as an exception result whose text "
    "(velk_format_exception) carries the message.";

// After a refusal the library still makes and joins threads.
void still_works() {
  // Static storage lets the lambda below use the flag without a capture. The flag therefore
  // outlives the call and must be cleared before each spawn, or an earlier run could make the
  // check pass.
  static std::atomic<bool> ran{false};
  ran.store(false);
  join(spawn([](value) { ran.store(true); }));
  KIT_CHECK(ran.load(), "after a refused call, a new thread did not run");
}

// Some values that are neither closures nor thread descriptors: unit, an integer, a string, a
// block of three fields shaped like a descriptor but for its status block.
value not_a_thread(int which) {
  switch (which) {
  case 0:
    return Val_unit;
  case 1:
    return Val_long(3);
  case 2:
    return velk_copy_string("a string");
  default: {
    value b = velk_alloc(3, 0);
    velk_modify(&Field(b, 0), Val_long(0));
    velk_modify(&Field(b, 2), Val_long(0));
    return b;
  }
  }
}
// Must match the switch above: 0 to 2 have their own case and 3 falls to default. A larger count
// would only repeat the block.
constexpr int not_a_thread_count = 4;

// Expects one and the same message for the whole table, so the primitive must recognise
// immediates, a string and a plain block alike. Each value is built afresh inside the call, so
// none is held from one round to the next. A failure of the string under velk_thread_join reads
// "velk_thread_join of value 2 of the misuse table".
void check_refuses(velk_primitive p, const char *call, const char *message) {
  for (int which = 0; which < not_a_thread_count; ++which)
    check_raised(raised_text(p, not_a_thread(which)), message,
                 std::string(call) + " of value " + std::to_string(which) + " of the misuse table");
  still_works();
}

// ---- Before initialization -------------------------------------------------------------------

void *native_before_initialization(void *result) {
  *static_cast<int *>(result) = lib().c_register() * 10 + lib().c_unregister();
  return nullptr;
}

void before_initialization_case() {
  const struct {
    velk_primitive primitive;
    const char *name;
  } primitives[] = {{lib().self, "velk_thread_self"},
                    {lib().thread_new, "velk_thread_new"},
                    {lib().join, "velk_thread_join"},
                    {lib().yield, "velk_thread_yield"},
                    {lib().cleanup, "velk_thread_cleanup"},
                    {lib().uncaught_exception, "velk_thread_uncaught_exception"}};
  // Val_unit is no closure and no descriptor, so the expected text also shows that the
  // initialization check comes before any check of the argument.
  for (const auto &p : primitives)
    check_raised(raised_text(p.primitive, Val_unit),
                 std::string(p.name) + ": the threads library is not initialized",
                 std::string(p.name) + " before velk_thread_initialize");
  // Starts at -1 so that a thread that stored nothing fails the check. The two results travel as
  // one decimal number: 1 from the registration and 0 from the unregistration would arrive as 10,
  // which the message splits into 1 and 0 again.
  int results = -1;
  // A plain pthread_join keeps domain 0 held during the wait. That works only while the refused
  // calls return without needing the domain; native_api_case, whose thread does register, has to
  // use join_native_blocking.
  pthread_join(start_native(native_before_initialization, &results), nullptr);
  KIT_CHECK(results == 0, "before velk_thread_initialize, velk_c_thread_register and "
                          "velk_c_thread_unregister returned " +
                              std::to_string(results / 10) + " and " +
                              std::to_string(results % 10) + ", not 0 and 0");
  // Comes after the refusals, so that still_works also shows they did not hinder a later
  // initialization.
  initialize();
  still_works();
}

// ---- Joins -----------------------------------------------------------------------------------

value join_self(value) {
  // Acts on whichever thread runs it, so join_self_case can use it both on the main thread and on
  // a created one.
  return lib().join(lib().self(Val_unit));
}

// Carries the descriptor from join_main_case, which stores it before the other thread starts, to
// join_main on that thread. It is registered as a root only for the length of that case.
value main_descriptor = Val_unit; // a global root

value join_main(value) {
  return lib().join(main_descriptor);
}

void joins_itself(value) {
  check_raised(raised_text(join_self, Val_unit), "Thread.join: a thread cannot join itself",
               "velk_thread_join of a created thread's own descriptor");
}

void joins_the_main_thread(value) {
  check_raised(raised_text(join_main, Val_unit),
               "Thread.join: the main thread of a domain cannot be joined from that domain",
               "velk_thread_join of the domain's main thread from another thread of the domain");
}

void join_self_case() {
  // Here the caller is also the domain's main thread, so two refusals could apply; the text
  // expected is the one for a thread that joins itself.
  check_raised(raised_text(join_self, Val_unit), "Thread.join: a thread cannot join itself",
               "velk_thread_join of the main thread's own descriptor");
  run_on_a_thread(joins_itself);
  still_works();
}

void join_main_case() {
  velk_register_generational_global_root(&main_descriptor);
  velk_modify_generational_global_root(&main_descriptor, lib().self(Val_unit));
  run_on_a_thread(joins_the_main_thread);
  // Only after the other thread has finished with the descriptor. From here on the variable must
  // not be read as a live value.
  velk_remove_generational_global_root(&main_descriptor);
  still_works();
}

// ---- The native API --------------------------------------------------------------------------

void *native_misuse(void *) {
  // Must come before the registration, while the thread is still unknown to the library.
  KIT_CHECK(lib().c_unregister() == 0,
            "velk_c_thread_unregister of a native thread that never registered returned 1");
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
  velk_leave_blocking_section();
  // The thread left its blocking section just above and so holds domain 0, which is why the call
  // is refused.
  KIT_CHECK(lib().c_unregister() == 0,
            "velk_c_thread_unregister of a registered thread running managed code returned 1");
  velk_enter_blocking_section();
  // Succeeds once the domain is given up, which also shows that the refusal above left the
  // registration in place.
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  return nullptr;
}

void native_api_case() {
  KIT_CHECK(lib().c_register() == 0, "velk_c_thread_register of the domain's main thread "
                                     "returned 1");
  KIT_CHECK(lib().c_unregister() == 0, "velk_c_thread_unregister of the domain's main thread "
                                       "returned 1");
  // Registering needs domain 0, so this thread must give it up while it waits; holding it would
  // leave both threads waiting for each other.
  join_native_blocking(start_native(native_misuse));
  still_works();
}

// ---- Initialization while another domain runs ------------------------------------------------

Event domain_running, domain_released;

// Keeps the second domain alive between the two events, so that it is certain to be running when
// initialization is tried.
value domain_waits(value, value) {
  domain_running.set();
  domain_released.wait_blocking("the main thread to let the other domain end");
  return Val_unit;
}

value initialize_now(value) {
  return lib().initialize(Val_unit);
}

void initialize_with_domains_case() {
  velk_domain_handle *h = velk_domain_spawn(closure_of(domain_waits));
  domain_running.wait_blocking("the spawned domain to run");
  check_raised(raised_text(initialize_now, Val_unit),
               "velk_thread_initialize: cannot initialize Thread while several domains are "
               "running.",
               "velk_thread_initialize while a second domain runs");
  // Must come before velk_domain_join, since the other domain ends only after this event.
  domain_released.set();
  velk_domain_join(h);
  // The same call that was refused is now expected to work, as the second domain has been joined.
  initialize();
  still_works();
}

} // namespace

namespace kit {

void add_misuse_cases(Cases &cases) {
  cases.push_back({"misuse.a-primitive-inside-a-blocking-section-ends-the-process",
                   "Blocking sections: a thread inside one holds no domain lock and cannot be "
                   "given a raise, so a primitive it calls there ends the process through "
                   "velk_fatal_error with the primitive's name and the reason (the case passes "
                   "when the process so ends).",
                   needs_nothing,
                   true,
                   [] {
                     // The next call is expected to end the process with the text given as the
                     // last member of this case. The line after it runs only if the primitive
                     // returns, and then takes the domain back.
                     velk_enter_blocking_section();
                     lib().self(Val_unit);
                     velk_leave_blocking_section();
                   },
                   {},
                   false,
                   {},
                   "velk_thread_self: the calling thread is inside a blocking section"});
  // The flag after needs_nothing is false here and in the last case, the two that call
  // initialize() themselves; the cases that pass true use the library straight away.
  cases.push_back({"misuse.primitives-before-initialization",
                   std::string(raises_through_the_host) +
                       " Before velk_thread_initialize the native API returns 0.",
                   needs_nothing, false, before_initialization_case});
  cases.push_back({"misuse.join-of-a-value-that-is-no-descriptor", raises_through_the_host,
                   needs_nothing, true, [] {
                     check_refuses(lib().join, "velk_thread_join",
                                   "Thread.join: the argument is not a thread descriptor");
                   }});
  cases.push_back({"misuse.create-with-a-value-that-is-no-closure", raises_through_the_host,
                   needs_nothing, true, [] {
                     check_refuses(lib().thread_new, "velk_thread_new",
                                   "Thread.create: the argument is not a closure");
                   }});
  cases.push_back({"misuse.id-of-a-value-that-is-no-descriptor", raises_through_the_host,
                   needs_nothing, true, [] {
                     check_refuses(lib().id, "velk_thread_id",
                                   "Thread.id: the argument is not a thread descriptor");
                   }});
  cases.push_back({"misuse.join-of-the-calling-thread", raises_through_the_host, needs_nothing,
                   true, join_self_case});
  cases.push_back({"misuse.join-of-the-domains-main-thread", raises_through_the_host, needs_nothing,
                   true, join_main_case});
  cases.push_back({"misuse.native-api-where-it-does-not-apply",
                   "The native API's refusals: velk_c_thread_register and velk_c_thread_unregister "
                   "answer 0 to a thread of the runtime, to a native thread that never "
                   "registered and to a registered thread that runs managed code, and leave the "
                   "host's state as it was.",
                   needs_nothing, true, native_api_case});
  cases.push_back({"misuse.initialize-while-several-domains-run",
                   std::string(raises_through_the_host) +
                       " velk_num_domains_running counts every running domain.",
                   needs_domains, false, initialize_with_domains_case});
}

} // namespace kit

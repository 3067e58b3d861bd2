// SPDX-License-Identifier: MIT
// Values that only a thread which is not running holds, across a full collection. Each case
// gives one thread a witness (make_witness) in one place of its context and nowhere else, makes
// it wait while another thread collects, and lets it look at the witness again: it must not have
// been reclaimed (its sentinel not finalized, whatever the host does with what it frees), must
// be intact and, on a moving collector, at a new address (the root was updated). The library
// reports a waiting thread's context through velk_scan_roots_hook and the host's
// velk_do_local_roots; the running thread's is the host's to read in velk_domain_state.
#include "kit.hpp"

namespace {

using namespace kit;

constexpr intnat witness_n = 7;

enum class Where { local_root, managed_stack, register_area, last_exception };
enum class Waiting { blocking_section, yield };

struct Row {
  const char *name;
  Where where;
  Waiting how;
  const char *checks;
};

// The case's one row, and the hand-shake between the holder and the collecting thread.
const Row *row;
Event held;      // the holder holds its witness and is about to wait
Event collected; // the collection is over

const char *place_of(Where w) {
  switch (w) {
  case Where::local_root:
    return "a local root";
  case Where::managed_stack:
    return "the managed stack";
  case Where::register_area:
    return "the register area";
  case Where::last_exception:
    return "backtrace_last_exn";
  }
  return "";
}

std::string holder_name(const char *whose) {
  return std::string(place_of(row->where)) + " of " + whose;
}

void wait_for_collection() {
  step(std::string("the holder keeps its witness in ") + place_of(row->where) +
       " and waits while another thread collects");
  if (row->how == Waiting::blocking_section) {
    velk_enter_blocking_section();
    held.set();
    collected.wait("the other thread's collection");
    velk_leave_blocking_section();
  } else {
    held.set();
    repeat_until([] { return collected.is_set(); }, [] { lib().yield(Val_unit); },
                 "the collecting thread to take the domain at a velk_thread_yield");
  }
}

// Holds a witness in the row's place, waits, and checks it.
void holder(value) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(w);
  w = make_witness(witness_n);
  uintnat before = static_cast<uintnat>(w);
  switch (row->where) {
  case Where::local_root:
    break;
  case Where::managed_stack:
    velk_stack_push(w);
    w = Val_unit;
    break;
  case Where::register_area:
    velk_reg_set(0, w);
    w = Val_unit;
    break;
  case Where::last_exception: {
    value exn = velk_make_exception("Conformance_witness", w);
    before = static_cast<uintnat>(exn);
    velk_modify_generational_global_root(&velk_state->backtrace_last_exn, exn);
    w = Val_unit;
    break;
  }
  }
  wait_for_collection();
  step(std::string("the holder looks at its witness in ") + place_of(row->where) +
       " after the collection");
  value now = w;
  switch (row->where) {
  case Where::local_root:
    break;
  case Where::managed_stack:
    now = velk_stack_pop();
    break;
  case Where::register_area:
    now = velk_reg_get(0);
    velk_reg_set(0, Val_unit);
    break;
  case Where::last_exception:
    now = velk_state->backtrace_last_exn;
    if (witness_reclaimed(witness_n))
      check_witness(now, witness_n, "the exception in " + holder_name("a waiting thread"));
    KIT_CHECK(Is_block(now) && Tag_val(now) == Exception_tag,
              "backtrace_last_exn of a waiting thread does not hold its exception any more");
    velk_modify_generational_global_root(&velk_state->backtrace_last_exn, Val_unit);
    check_witness(Field(now, 1), witness_n, "the exception in " + holder_name("a waiting thread"));
    break;
  }
  std::string whose = row->how == Waiting::blocking_section
                          ? "a thread in a blocking section"
                          : "a thread waiting in velk_thread_yield";
  if (row->where != Where::last_exception)
    check_witness(now, witness_n, holder_name(whose.c_str()));
  check_followed(now, before, holder_name(whose.c_str()));
  VELK_ROOTS_END();
}

void waiting_thread_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(holder);
  step("domain 0 waits for the holder to hold its witness");
  held.wait_blocking("the holding thread to hold its witness");
  step("domain 0 collects while the holder waits");
  collect();
  collected.set();
  step("domain 0 joins the holder");
  join(d);
  VELK_ROOTS_END();
}

// ---- A registered native thread -----------------------------------------------------------

void *native_holder(void *) {
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
  velk_leave_blocking_section();
  {
    VELK_ROOTS_BEGIN();
    VELK_LOCAL(w);
    w = make_witness(witness_n);
    uintnat before = static_cast<uintnat>(w);
    step("the registered thread keeps its witness in a local root and waits in a blocking section");
    velk_enter_blocking_section();
    held.set();
    collected.wait("the main thread's collection");
    velk_leave_blocking_section();
    step("the registered thread looks at its witness after the collection");
    check_witness(w, witness_n, "a local root of a registered native thread");
    check_followed(w, before, "a local root of a registered native thread");
    VELK_ROOTS_END();
  }
  velk_enter_blocking_section();
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  return nullptr;
}

void native_thread_case() {
  pthread_t t = start_native(native_holder);
  step("domain 0 waits for the native thread to register and hold its witness");
  held.wait_blocking("the native thread to register and hold its witness");
  step("domain 0 collects while the registered thread waits");
  collect();
  collected.set();
  join_native_blocking(t);
}

// ---- A thread created and not started yet -----------------------------------------------------

uintnat witness_before = 0;
value started_thread = Val_unit; // a global root, set by the started thread
Event checked;

void fresh_thread(value w) {
  check_witness(w, witness_n, "the closure of a thread that had not started yet");
  check_followed(w, witness_before, "the closure of a thread that had not started yet");
  velk_modify_generational_global_root(&started_thread, lib().self(Val_unit));
  checked.set();
}

void not_started_case() {
  velk_register_generational_global_root(&started_thread);
  {
    VELK_ROOTS_BEGIN();
    VELK_LOCAL(w);
    w = make_witness(witness_n);
    witness_before = static_cast<uintnat>(w);
    // Neither the descriptor nor the witness is kept here: only the new thread's record does.
    spawn(fresh_thread, w);
    w = Val_unit;
    VELK_ROOTS_END();
  }
  // No safepoint between the creation and the collection (the checked collection's own is
  // before the next one): the thread cannot have started.
  step("domain 0 collects while its new thread has not started yet");
  collect();
  checked.wait_blocking("the new thread to look at its closure");
  join(started_thread);
  velk_remove_generational_global_root(&started_thread);
}

// ---- The running thread ----------------------------------------------------------------------

void running_thread_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(w);
  w = make_witness(1);
  velk_stack_push(make_witness(2));
  velk_reg_set(0, make_witness(3));
  uintnat before[3] = {static_cast<uintnat>(w), static_cast<uintnat>(velk_stack_peek(0)),
                       static_cast<uintnat>(velk_reg_get(0))};
  step("the running thread collects with witnesses in a local root, its stack and a register");
  collect();
  check_witness(w, 1, "a local root of the running thread");
  check_witness(velk_stack_peek(0), 2, "the managed stack of the running thread");
  check_witness(velk_reg_get(0), 3, "the register area of the running thread");
  check_followed(w, before[0], "a local root of the running thread");
  check_followed(velk_stack_peek(0), before[1], "the managed stack of the running thread");
  check_followed(velk_reg_get(0), before[2], "the register area of the running thread");
  velk_stack_pop();
  velk_reg_set(0, Val_unit);
  VELK_ROOTS_END();
}

// ---- The closure of a running thread ---------------------------------------------------------

constexpr intnat closure_witness_n = 11;

// `self` is left unrooted on purpose, and not read after the collection (on a moving collector
// it is stale then): only the host's callback keeps the closure, and with it the witness in its
// environment, alive.
value running_closure(value self, value) {
  (void)self;
  step("a started thread collects while only the callback that runs it holds its closure");
  collect();
  KIT_CHECK(!witness_reclaimed(closure_witness_n),
            "the closure of a running thread was reclaimed while it ran: the witness in its "
            "environment was finalized (" +
                point(callback_keeps_its_closure) + ")");
  return Val_unit;
}

void running_closure_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  VELK_LOCAL(clos);
  VELK_LOCAL(w);
  w = make_witness(closure_witness_n);
  clos = velk_alloc_closure(running_closure, 1);
  Closure_env_val(clos, 0) = w;
  w = Val_unit;
  d = lib().thread_new(clos);
  clos = Val_unit; // from here on only the new thread holds its closure
  join(d);
  VELK_ROOTS_END();
}

// ---- A waiting thread of another domain -------------------------------------------------------

Event domain_main_back; // the domain's own thread runs again, the holder still waits

value domain_with_a_holder(value, value) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(holder);
  held.wait_blocking("the other domain's thread to hold its witness");
  // This thread runs again: the domain's state is its own, the holder's context only in the
  // holder's record.
  domain_main_back.set();
  collected.wait_blocking("domain 0's collection");
  join(d);
  VELK_ROOTS_END();
  return Val_unit;
}

void other_domain_case() {
  velk_domain_handle *h = velk_domain_spawn(closure_of(domain_with_a_holder));
  domain_main_back.wait_blocking("the spawned domain's own thread to run again");
  step("domain 0 collects while a thread of the other domain waits");
  collect();
  collected.set();
  velk_domain_join(h);
}

// ---- The running thread's last exception -----------------------------------------------------

constexpr intnat last_exn_witness_n = 13;

value raise_holding_a_witness(value, value) {
  velk_raise_at(velk_make_exception("Kit_last_raised", make_witness(last_exn_witness_n)),
                "kit-site-of-the-last-raise");
}

// The raise records its exception in the domain state's backtrace_last_exn, and nothing else of
// the kit keeps it: only the host's generational global root does.
void running_last_exception_case() {
  velk_record_backtrace(1);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(clos);
  clos = closure_of(raise_holding_a_witness);
  value r = velk_callback_exn(clos, Val_unit);
  KIT_CHECK(Is_exception_result(r), "velk_raise_at did not raise");
  r = Val_unit;
  const std::string held_by = "backtrace_last_exn of the running thread, in velk_domain_state (" +
                              point(last_exception_is_a_root) + ")";
  KIT_CHECK(velk_state->backtrace_last_exn != Val_unit,
            "with backtraces on, a raise left backtrace_last_exn empty");
  uintnat before = static_cast<uintnat>(velk_state->backtrace_last_exn);
  step("the running thread collects while only backtrace_last_exn holds its last exception");
  collect();
  value now = velk_state->backtrace_last_exn;
  if (witness_reclaimed(last_exn_witness_n))
    check_witness(now, last_exn_witness_n, held_by);
  KIT_CHECK(Is_block(now) && Tag_val(now) == Exception_tag,
            "backtrace_last_exn does not hold the last exception any more after a collection (" +
                point(last_exception_is_a_root) + ")");
  check_witness(Field(now, 1), last_exn_witness_n, "the exception in " + held_by);
  check_followed(now, before, held_by);
  VELK_ROOTS_END();
  velk_modify_generational_global_root(&velk_state->backtrace_last_exn, Val_unit);
  velk_record_backtrace(0);
}

const Row rows[] = {
    {"roots.local-root-of-a-thread-in-a-blocking-section", Where::local_root,
     Waiting::blocking_section,
     "Roots of waiting threads: at every collection the host calls velk_scan_roots_hook with the "
     "domain's state, and its velk_do_local_roots applies the action to every local root of the "
     "context it is given (the library gives it each waiting thread's saved context)."},
    {"roots.managed-stack-of-a-thread-in-a-blocking-section", Where::managed_stack,
     Waiting::blocking_section,
     "Roots of waiting threads: the host's velk_do_local_roots applies the action to the live "
     "part [sp, base) of the managed stack it is given."},
    {"roots.register-of-a-thread-in-a-blocking-section", Where::register_area,
     Waiting::blocking_section,
     "Roots of waiting threads: the host's velk_do_local_roots applies the action to the "
     "VELK_GC_REGS words of the register area it is given."},
    {"roots.local-root-of-a-thread-waiting-in-a-yield", Where::local_root, Waiting::yield,
     "Roots of waiting threads, for a thread that waits for the master lock in velk_thread_yield: "
     "velk_scan_roots_hook at every collection, velk_do_local_roots over its local roots."},
    {"roots.managed-stack-of-a-thread-waiting-in-a-yield", Where::managed_stack, Waiting::yield,
     "Roots of waiting threads, for a thread that waits in velk_thread_yield: "
     "velk_do_local_roots over the live part of its managed stack."},
    {"roots.last-exception-of-a-thread-in-a-blocking-section", Where::last_exception,
     Waiting::blocking_section,
     "Last exceptions: backtrace_last_exn is switched with its thread, and the library reports a "
     "waiting thread's; the host treats the running thread's (in velk_domain_state) as a "
     "generational global root, written through velk_modify_generational_global_root."},
};

} // namespace

namespace kit {

void add_roots_cases(Cases &cases) {
  for (const Row &r : rows)
    cases.push_back({r.name, r.checks, needs_nothing, true,
                     [&r] {
                       row = &r;
                       waiting_thread_case();
                     },
                     r.where == Where::last_exception ? std::vector<int>{last_exception_is_a_root}
                                                      : std::vector<int>{},
                     true});
  cases.push_back(
      {"roots.local-root-of-a-registered-native-thread",
       "Roots of registered native threads: a native thread inside a blocking section waits like "
       "any other, and its local roots, saved by the library, reach the collector through "
       "velk_scan_roots_hook and velk_do_local_roots.",
       needs_nothing,
       true,
       native_thread_case,
       {foreign_threads_work},
       true});
  cases.push_back({"roots.closure-of-a-thread-not-started-yet",
                   "New threads: a thread that is created and has not run yet is reached through "
                   "its descriptor in its record, which the library reports through "
                   "velk_scan_roots_hook; the host calls the hook at every collection.",
                   needs_nothing,
                   true,
                   not_started_case,
                   {},
                   true});
  cases.push_back({"roots.context-of-the-running-thread",
                   "The running thread: the host's collector reads the running thread's local "
                   "roots, the live part of its managed stack and its register area from "
                   "velk_domain_state.",
                   needs_nothing,
                   true,
                   running_thread_case,
                   {},
                   true});
  cases.push_back({"roots.last-exception-of-the-running-thread",
                   "Last exceptions: the running thread's backtrace_last_exn, in "
                   "velk_domain_state, is a generational global root of the host, registered "
                   "before the library runs (the library writes it at every hand-over and never "
                   "registers it); a raise with backtraces on records its exception there.",
                   needs_nothing,
                   true,
                   running_last_exception_case,
                   {last_exception_is_a_root},
                   true});
  cases.push_back({"roots.closure-of-a-running-thread",
                   "Callbacks: velk_callback_exn keeps the closure it applies (and its argument) "
                   "alive until it returns. A started thread's descriptor no longer holds its "
                   "closure: only the callback that runs it does.",
                   needs_nothing,
                   true,
                   running_closure_case,
                   {callback_keeps_its_closure},
                   true});
  cases.push_back(
      {"roots.local-root-of-a-waiting-thread-of-another-domain",
       "Collections and domains: the host calls velk_scan_roots_hook once for every running "
       "domain, with that domain's state (not the collecting thread's), while none of that "
       "domain's threads runs managed code.",
       needs_domains,
       true,
       [] {
         static const Row in_other_domain = {"", Where::local_root, Waiting::blocking_section, ""};
         row = &in_other_domain;
         other_domain_case();
       },
       {},
       true});
}

} // namespace kit

// SPDX-License-Identifier: MIT
// Threads from creation to join: a join waits for the end, and keeps what it waits on; a started
// thread's descriptor drops its closure; every way a closure can end ends the thread alike; and
// an ended thread leaves nothing behind, neither an OS thread nor what the host lent it.
#include <sched.h>

#include "kit.hpp"

namespace {

using namespace kit;

// ---- A join waits ----------------------------------------------------------------------------

Event sleeper_started;
Event sleeper_released;
std::atomic<bool> sleeper_finished{false};

void sleeper(value) {
  velk_enter_blocking_section();
  sleeper_started.set();
  sleeper_released.wait("the releasing thread");
  velk_leave_blocking_section();
  sleeper_finished.store(true);
}

// A plain OS thread: it lets the sleeper go only once the sleeper runs, which it can only do
// while the joining thread has given the domain away.
void *releaser(void *) {
  sleeper_started.wait("the joined thread to start (does velk_thread_join give the domain away?)");
  sleeper_released.set();
  return nullptr;
}

void join_waits_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(sleeper);
  pthread_t t = start_native(releaser);
  join(d);
  KIT_CHECK(sleeper_finished.load(), "velk_thread_join returned before the joined thread ended");
  join_native_blocking(t);
  VELK_ROOTS_END();
}

// ---- A join keeps what it waits on -------------------------------------------------------------

// Ended threads, whose descriptors only these global roots hold until a join takes one over.
constexpr int ended_count = 8;
value ended[ended_count];
int next_ended = 0;
// Threads the safepoint collector starts after its collection: their events are made where a
// status block's event was freed, if one was.
value started_after[ended_count];
int started_after_count = 0;
Event release_started;

void wait_for_release(value) {
  release_started.wait_blocking("the main thread to let go the threads started after a collection");
}

void collect_then_start_a_thread() {
  collect();
  KIT_CHECK(started_after_count < ended_count, "too many runs of the safepoint collector");
  velk_modify_generational_global_root(&started_after[started_after_count++],
                                       spawn(wait_for_release));
}

// The join of an ended thread whose descriptor nothing else holds: the safepoint of the join's
// blocking section hands the domain to a thread that collects and then starts a thread (whose
// event the host may make where a freed one was). The status block, and the event the join
// waits on, live on through the library's own root.
void join_keeps_the_status_case() {
  for (int i = 0; i < ended_count; ++i) {
    started_after[i] = Val_unit;
    velk_register_generational_global_root(&started_after[i]);
    ended[i] = Val_unit;
    velk_register_generational_global_root(&ended[i]);
    velk_modify_generational_global_root(&ended[i], spawn([](value) {}));
    join(ended[i]);
  }
  start_safepoint_collector(collect_then_start_a_thread);
  run_with_a_collection_inside(
      [] {
        KIT_CHECK(next_ended < ended_count, "too many runs of the join");
        value d = ended[next_ended];
        velk_modify_generational_global_root(&ended[next_ended++], Val_unit);
        join(d);
      },
      "velk_thread_join of an ended thread that only the join holds");
  step("the join returned; the threads started meanwhile may end");
  finish_safepoint_collector();
  release_started.set();
  for (int i = 0; i < ended_count; ++i) {
    if (started_after[i] != Val_unit)
      join(started_after[i]);
    velk_remove_generational_global_root(&started_after[i]);
    velk_remove_generational_global_root(&ended[i]);
  }
}

// ---- A started thread drops its closure --------------------------------------------------------

constexpr intnat dropped_closure_n = 21;
Event closure_started, closure_may_end;
value started_descriptor = Val_unit; // a global root

void wait_after_start(value) {
  closure_started.set();
  closure_may_end.wait_blocking("the main thread to let the started thread end");
}

value started_closure(value self, value) {
  (void)self;
  wait_after_start(Val_unit);
  return Val_unit;
}

// The descriptor outlives the thread; the closure (and the witness in its environment) must not.
void started_thread_drops_its_closure_case() {
  velk_register_generational_global_root(&started_descriptor);
  {
    VELK_ROOTS_BEGIN();
    VELK_LOCAL(clos);
    VELK_LOCAL(w);
    w = make_witness(dropped_closure_n);
    clos = velk_alloc_closure(started_closure, 1);
    Closure_env_val(clos, 0) = w;
    velk_modify_generational_global_root(&started_descriptor, lib().thread_new(clos));
    VELK_ROOTS_END();
  }
  closure_started.wait_blocking("the new thread to start");
  KIT_CHECK(Field(started_descriptor, 1) == Val_unit,
            "the descriptor of a started thread still holds its closure in field 1");
  closure_may_end.set();
  join(started_descriptor);
  step("the main thread collects, holding the descriptor of a thread that ended");
  collect();
  KIT_CHECK(witness_reclaimed(dropped_closure_n),
            "the closure of a thread that ended was not reclaimed while its descriptor lived: "
            "something of the library still holds it");
  velk_remove_generational_global_root(&started_descriptor);
}

// ---- Every way a closure ends ----------------------------------------------------------------

value raise_failure(value, value) {
  velk_failwith("the closure gave up");
}

// Each ending, by its number (the thread's argument).
void end_by(value how) {
  switch (Int_val(how)) {
  case 0: // returns
    break;
  case 1:
    velk_failwith("the closure gave up");
  case 2:
    velk_raise_out_of_memory();
  case 3:
    velk_raise(velk_make_exception("Kit_custom", velk_copy_string("a fresh string")));
  case 4: { // raises from a nested callback that lets it through
    value r = velk_callback_exn(closure_of(raise_failure), Val_unit);
    velk_raise(Extract_exception(r));
  }
  case 5: // returns after a collection
    collect();
    break;
  }
}

constexpr int endings = 6;
const char *const ending_names[endings] = {"returns",
                                           "raises Failure",
                                           "raises Out_of_memory",
                                           "raises an exception holding a fresh string",
                                           "re-raises what a nested callback returned",
                                           "returns after a collection"};

std::atomic<int> ran_count{0};

void counted_end_by(value how) {
  ran_count.fetch_add(1);
  end_by(how);
}

void every_ending_case() {
  StderrCapture capture;
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  for (int how = 0; how < endings; ++how) {
    int ran_before = ran_count.load();
    d = spawn(counted_end_by, Val_int(how));
    join(d);
    KIT_CHECK(ran_count.load() == ran_before + 1, std::string("a thread whose closure ") +
                                                      ending_names[how] +
                                                      " had not run when its join returned");
    // Its end is for good: a second join returns at once.
    join(d);
  }
  VELK_ROOTS_END();
  std::string printed = capture.take();
  KIT_CHECK(printed.empty(), "threads whose closures raised printed something on stderr (the "
                             "report is managed code's choice): " +
                                 printed);
}

// ---- Nothing left behind ---------------------------------------------------------------------

// The OS threads of the threads run by run_every_kind_of_thread: one per ending, then the native
// one. Each writes its own slot.
std::atomic<pid_t> ran_on[endings + 1];

void noted_end_by(value how) {
  ran_on[Int_val(how)].store(current_tid());
  end_by(how);
}

void *registered_once(void *) {
  ran_on[endings].store(current_tid());
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
  velk_leave_blocking_section();
  collect();
  velk_enter_blocking_section();
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  return nullptr;
}

// Runs one thread for each ending, and one registered native thread, and joins them all.
void run_every_kind_of_thread() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  for (int how = 0; how < endings; ++how) {
    d = spawn(noted_end_by, Val_int(how));
    join(d);
  }
  d = Val_unit;
  VELK_ROOTS_END();
  join_native_blocking(start_native(registered_once));
}

// Threads are told apart by their OS ids, not counted: a host, or a sanitizer, may start a
// thread of its own when the process makes its first.
void no_os_thread_left_case() {
  run_every_kind_of_thread();
  // A created thread is detached: its OS thread ends just after it lets the domain go (and the
  // system may list a thread for a moment after its end, a joined one too).
  repeat_until(
      [] {
        for (const std::atomic<pid_t> &tid : ran_on)
          if (os_thread_alive(tid.load()))
            return false;
        return true;
      },
      [] { sched_yield(); }, "the OS threads of the ended threads to end");
  // The tick thread, started by the first thread, stays until velk_thread_cleanup.
  const int with_tick_thread = os_thread_count();
  lib().cleanup(Val_unit);
  repeat_until([with_tick_thread] { return os_thread_count() < with_tick_thread; },
               [] { sched_yield(); }, "the tick thread to end after velk_thread_cleanup");
}

bool same(const velk_host_resources &a, const velk_host_resources &b) {
  return a.native_blocks == b.native_blocks && a.stacks == b.stacks &&
         a.signal_stacks == b.signal_stacks && a.profiler_states == b.profiler_states;
}

std::string text_of(const velk_host_resources &r) {
  return std::to_string(r.native_blocks) + " native blocks, " + std::to_string(r.stacks) +
         " stacks, " + std::to_string(r.signal_stacks) + " signal stacks, " +
         std::to_string(r.profiler_states) + " profiler states";
}

// Counts with no tick thread: a tick thread frees its start-up block once it runs, whenever
// that is, and the cleanup's join of it orders that before the count.
void count_without_tick_thread(velk_host_resources *out) {
  lib().cleanup(Val_unit);
  // The descriptors are gone: the collection finalizes their status blocks, which free events.
  collect();
  velk_host_count_resources(out);
}

void nothing_held_case() {
  join(spawn(end_by, Val_int(0)));
  velk_host_resources before{}, after{};
  count_without_tick_thread(&before);
  run_every_kind_of_thread();
  count_without_tick_thread(&after);
  KIT_CHECK(same(before, after), "threads that ended and were collected left " + text_of(after) +
                                     " where there were " + text_of(before));
}

} // namespace

namespace kit {

void add_lifecycle_cases(Cases &cases) {
  cases.push_back({"lifecycle.join-keeps-what-it-waits-on",
                   "Collections during a join: the join's blocking section is a safepoint, where "
                   "other threads run and collect; the termination-status block that the join "
                   "waits on is then held only by the library's local root, which the host "
                   "scans, so the status block is not finalized (its event destroyed) under the "
                   "wait.",
                   needs_nothing,
                   true,
                   join_keeps_the_status_case,
                   {other_threads_run_in_a_safepoint, finalize_once_after_death},
                   true});
  cases.push_back({"lifecycle.a-started-thread-drops-its-closure",
                   "Thread starts: the library takes the closure out of the descriptor (field 1 "
                   "becomes unit, through velk_modify) before it applies it, so that an ended "
                   "thread's descriptor keeps nothing of it; the host reclaims the closure at the "
                   "first collection after the thread ended.",
                   needs_nothing,
                   true,
                   started_thread_drops_its_closure_case,
                   {finalize_once_after_death}});
  cases.push_back({"lifecycle.join-waits-for-the-end",
                   "Joins: velk_thread_join waits for the end inside a blocking section, so the "
                   "host's velk_enter_blocking_section must give the domain to the other threads "
                   "(through the library's enter hook) and velk_leave_blocking_section take it "
                   "back.",
                   needs_nothing,
                   true,
                   join_waits_case,
                   {},
                   true});
  cases.push_back({"lifecycle.every-way-a-thread-ends",
                   "Thread ends: velk_callback_exn returns an exception result for every raise "
                   "(velk_failwith, velk_raise_out_of_memory, velk_raise), so the library ends a "
                   "thread whose closure raised like one that returned; the host prints nothing "
                   "for it.",
                   needs_nothing,
                   true,
                   every_ending_case,
                   {},
                   true});
  cases.push_back({"lifecycle.ended-threads-leave-no-os-thread",
                   "Thread ends: every OS thread the library starts ends (a created thread after "
                   "its closure, the tick thread in velk_thread_cleanup): nothing of the host "
                   "keeps an ended thread from ending, nor a registered one from unregistering.",
                   needs_nothing, true, no_os_thread_left_case});
  cases.push_back({"lifecycle.ended-threads-give-back-what-they-held",
                   "Resources: what the library takes from the host for a thread (a record and an "
                   "event from velk_stat_*, a stack from velk_alloc_main_stack, a signal stack, a "
                   "profiler state) goes back when the thread has ended and its status block has "
                   "been finalized.",
                   needs_resource_counts, true, nothing_held_case});
}

} // namespace kit

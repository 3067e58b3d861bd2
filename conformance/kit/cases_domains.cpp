// SPDX-License-Identifier: MIT
// A second domain: it gets threads of its own from the library, and when its closure returns
// while they still run, its stop waits for them; its stop also ends its tick thread and marks its
// main thread ended for joiners in other domains; and domains that create threads at once draw
// ids that are all different.
#include <sched.h>

#include <algorithm>
#include <set>

#include "kit.hpp"

namespace {

using namespace kit;

constexpr int inside = 2;
Event gate;
std::atomic<int> finished{0};
Event closure_returned;

void blocked_inside(value) {
  velk_enter_blocking_section();
  gate.wait("the gate that opens once the domain's closure has returned");
  velk_leave_blocking_section();
  check_witness(make_witness(5), 5, "a local value of a thread of the stopping domain");
  finished.fetch_add(1);
}

value domain_body(value, value) {
  for (int i = 0; i < inside; ++i)
    spawn(blocked_inside);
  closure_returned.set();
  return Val_unit;
}

// A plain OS thread: opens the gate once the domain's closure has returned, so that the
// domain's threads end during its stop.
void *opener(void *) {
  closure_returned.wait("the spawned domain's closure to return");
  gate.set();
  return nullptr;
}

void stop_joins_case() {
  pthread_t t = start_native(opener);
  velk_domain_handle *h = velk_domain_spawn(closure_of(domain_body));
  velk_domain_join(h);
  KIT_CHECK(finished.load() == inside, "velk_domain_join returned while " +
                                           std::to_string(inside - finished.load()) +
                                           " threads of the stopped domain had not ended");
  join_native_blocking(t);
}

// ---- The stop's tick thread and main thread
// ------------------------------------------------------

value other_main = Val_unit; // a global root: the other domain's main descriptor
Event other_main_known;
std::atomic<bool> joiner_done{false};

value domain_with_a_tick_thread(value, value) {
  velk_modify_generational_global_root(&other_main, lib().self(Val_unit));
  // Its first thread starts the domain's tick thread, which runs until the domain stops.
  join(spawn([](value) {}));
  other_main_known.set();
  return Val_unit;
}

void join_the_other_main(value) {
  join(other_main);
  joiner_done.store(true);
}

void stop_ends_tick_and_main_case() {
  velk_register_generational_global_root(&other_main);
  join(spawn([](value) {})); // domain 0's own tick thread runs before the count
  const int before = os_thread_count();
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(joiner);
  velk_domain_handle *h = velk_domain_spawn(closure_of(domain_with_a_tick_thread));
  other_main_known.wait_blocking("the other domain to start a thread");
  step("a thread of domain 0 joins the other domain's main thread");
  joiner = spawn(join_the_other_main);
  velk_domain_join(h);
  step("the other domain stopped: its main thread's joiner wakes");
  join(joiner);
  KIT_CHECK(joiner_done.load(), "the join of a stopped domain's main thread did not return");
  VELK_ROOTS_END();
  step("the other domain stopped: its OS threads end (its tick thread among them)");
  repeat_until([before] { return os_thread_count() <= before; }, [] { sched_yield(); },
               "the OS threads of the stopped domain to end (its tick thread among them)");
  velk_remove_generational_global_root(&other_main);
}

// ---- Ids drawn at once -------------------------------------------------------------------------

constexpr int id_domains = 3;
constexpr int ids_each = 60;
std::mutex ids_mutex;
std::vector<intnat> ids;
Event start_creating;

void create_and_note(int count) {
  std::vector<intnat> mine;
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  for (int i = 0; i < count; ++i) {
    d = spawn([](value) {});
    mine.push_back(id_of(d));
    join(d);
  }
  VELK_ROOTS_END();
  std::lock_guard<std::mutex> lock(ids_mutex);
  ids.insert(ids.end(), mine.begin(), mine.end());
}

value domain_creating(value, value) {
  start_creating.wait_blocking("the main thread to let every domain create threads");
  create_and_note(ids_each);
  return Val_unit;
}

void ids_at_once_case() {
  velk_domain_handle *h[id_domains];
  for (velk_domain_handle *&handle : h)
    handle = velk_domain_spawn(closure_of(domain_creating));
  start_creating.set();
  step("every domain creates threads at once");
  create_and_note(ids_each);
  for (velk_domain_handle *handle : h)
    velk_domain_join(handle);
  std::set<intnat> distinct(ids.begin(), ids.end());
  KIT_CHECK(distinct.size() == ids.size(),
            std::to_string(ids.size() - distinct.size()) + " of " + std::to_string(ids.size()) +
                " thread ids drawn by domains at once were drawn twice");
}

} // namespace

namespace kit {

void add_domain_cases(Cases &cases) {
  cases.push_back(
      {"domains.stop-joins-the-threads-inside",
       "Domains: the host calls velk_domain_initialize_hook on a new domain's own thread before "
       "its closure (velk_thread_new works there), and velk_domain_stop_hook after it, on that "
       "thread, still holding its lock and counted in velk_num_domains_running; the library "
       "joins the domain's threads there, which run meanwhile, and velk_domain_join returns "
       "after.",
       needs_domains, true, stop_joins_case});
  cases.push_back({"domains.stop-ends-the-tick-thread-and-the-main-thread",
                   "Domains: velk_domain_stop_hook runs on the stopping domain's thread while "
                   "another domain runs (velk_num_domains_running counts both); the library "
                   "stops the domain's tick thread there and marks its main thread ended, which "
                   "wakes a joiner in domain 0.",
                   needs_domains, true, stop_ends_tick_and_main_case});
  cases.push_back({"domains.ids-drawn-at-once-are-distinct",
                   "Domains running at once: their threads' descriptors get distinct ids, drawn "
                   "from one counter of the library that every domain shares.",
                   needs_domains, true, ids_at_once_case});
}

} // namespace kit

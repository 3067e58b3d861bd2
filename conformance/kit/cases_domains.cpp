// SPDX-License-Identifier: MIT
// A second domain: it gets threads of its own from the library, and when its closure returns
// while they still run, its stop waits for them.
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
}

} // namespace kit

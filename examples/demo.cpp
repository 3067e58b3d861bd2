// A first look at the runtime and the threads library: two domains, each running a few
// threads of managed code that allocate, block and get preempted, with collections moving
// their data underneath them. Prints what each thread did.
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/testing.h>

namespace {

velk_primitive thread_new, thread_join, thread_self, thread_id;

std::atomic<int> lines_done{0};

// Managed work: build a list of strings, sleep in a blocking section, check the list survived.
value worker(value arg) {
  int rounds = Int_val(arg);
  value list = Val_unit;
  velk::Root list_root(list);
  for (int i = 0; i < rounds; ++i) {
    char text[32];
    snprintf(text, sizeof text, "item-%d", i);
    value s = velk_copy_string(text);
    list = velk_alloc_3(0, s, list, Val_unit);
    if (i % 64 == 0) {
      velk::blocking([] {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
      });
    }
  }
  int n = 0;
  for (value l = list; l != Val_unit; l = Field(l, 1))
    ++n;
  value self = thread_self(Val_unit);
  printf("  domain %d, thread %ld: %d strings still in place after collections\n", velk_state->id,
         Long_val(thread_id(self)), n);
  fflush(stdout);
  lines_done.fetch_add(1);
  return Val_unit;
}

// A domain's body: start three threads, then join them.
value domain_body(value) {
  value threads[3];
  velk__roots_block roots{velk_state->local_roots, 1, 3, {threads}};
  for (value &t : threads)
    t = Val_unit;
  velk_state->local_roots = &roots;
  for (int i = 0; i < 3; ++i)
    threads[i] = thread_new(velk::closure([i](value) { return worker(Val_int(2000 + 500 * i)); }));
  for (value t : threads)
    thread_join(t);
  velk_state->local_roots = roots.next;
  return Val_unit;
}

} // namespace

int main() {
  velk_runtime_init(nullptr);
  velk_load_threads_library(VELK_THREADS_LIBRARY_PATH);
  thread_new = velk_find_primitive("velk_thread_new");
  thread_join = velk_find_primitive("velk_thread_join");
  thread_self = velk_find_primitive("velk_thread_self");
  thread_id = velk_find_primitive("velk_thread_id");
  velk_find_primitive("velk_thread_initialize")(Val_unit);

  printf("velk demo: two domains, three threads each, one shared moving heap\n");
  velk_domain_handle *domains[2];
  for (auto &d : domains)
    d = velk_domain_spawn(velk::closure(domain_body));
  for (auto *d : domains)
    velk_domain_join(d);

  struct velk_gc_stats stats;
  velk_gc_stats(&stats);
  printf("%d threads finished; %lu collections moved the heap under them\n", lines_done.load(),
         (unsigned long)stats.collections);
  return lines_done.load() == 6 ? 0 : 1;
}

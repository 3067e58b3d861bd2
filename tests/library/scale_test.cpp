// SPDX-License-Identifier: MIT
// Scale: one domain with 10,000 threads created, all blocked at once, then all joined; and 8
// domains with 500 threads each. Both must finish, every thread must run in its own domain, and
// everything a thread had must be given back. The resident memory per blocked thread is
// printed; its bound here is generous (the figures themselves belong to the benchmarks).
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "velk_test.hpp"

using namespace velk::test;

namespace {

constexpr auto generous = std::chrono::seconds(240);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

struct Live {
  intnat stacks, signal_stacks, memprof_threads;
};
Live live() {
  struct velk_live_counts c;
  velk_live_counts(&c);
  return {c.stacks, c.signal_stacks, c.memprof_threads};
}

// A crowd of threads of the calling domain that all wait inside a blocking section until
// `release` is set. Their descriptors are kept in a managed block (one local root for all).
// A crowd that goes away with threads still parked (a creation the system refused part-way
// raised through the test) lets them go first and waits for them to leave its events: a
// condition variable with waiters cannot be destroyed, and the test would hang instead of
// failing.
struct Crowd {
  Counter parked;
  Counter left;
  Event release;
  std::atomic<int> wrong_domain{0};
  ~Crowd() {
    release.set();
    left.wait_blocking_for_at_least(parked.get(), generous);
  }
};

// Creates `n` threads of the calling domain that park in `crowd`; returns the block of their
// descriptors.
value start_crowd(int n, Crowd &crowd) {
  value descrs = velk_alloc((uintnat)n, 0);
  velk::Root root(descrs);
  int dom = velk_state->id;
  for (int i = 0; i < n; ++i) {
    value d = lib().thread_new(velk::closure([&crowd, dom](value) {
      if (velk_state->id != dom)
        crowd.wrong_domain.fetch_add(1);
      crowd.parked.add();
      crowd.release.wait_blocking(generous);
      crowd.left.add();
      return Val_unit;
    }));
    velk_modify(&Field(descrs, i), d);
  }
  return descrs;
}

// Joins every thread of a crowd; returns how many distinct ids they had.
size_t join_crowd(value descrs_arg) {
  value descrs = descrs_arg;
  velk::Root root(descrs);
  std::vector<intnat> ids;
  for (uintnat i = 0; i < Wosize_val(descrs); ++i) {
    ids.push_back(thread_id_of(Field(descrs, i)));
    lib().join(Field(descrs, i));
  }
  std::sort(ids.begin(), ids.end());
  return (size_t)(std::unique(ids.begin(), ids.end()) - ids.begin());
}

void report(const char *what, int threads, long kib_before, long kib_blocked,
            std::chrono::duration<double> took) {
  double per_thread = threads > 0 ? (double)(kib_blocked - kib_before) / threads : 0;
  printf("[ scale    ] %s: %d threads blocked at once, %.1f KiB resident per thread "
         "(%ld -> %ld KiB), %.2f s in all\n",
         what, threads, per_thread, kib_before, kib_blocked, took.count());
  fflush(stdout);
  // Generous: a managed stack, a signal stack, an OS stack's touched pages and the records.
  EXPECT_LT(per_thread, 4096.0) << what << ": resident memory per blocked thread";
}

class Scale : public ThreadsTest {};

TEST_F(Scale, TenThousandThreadsInOneDomain) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own mappings for 10,000 live threads exceed the kernel's map count
  // limit (vm.max_map_count, 65530 by default): it cannot allocate its per-thread state. The
  // sanitizer build checks as many threads as it can follow.
  constexpr int n = 4000;
#else
  constexpr int n = 10000;
#endif
  auto start = std::chrono::steady_clock::now();
  Live before = live();
  long kib_before = resident_kib();
  Crowd crowd;
  value descrs = start_crowd(n, crowd);
  velk::Root root(descrs);
  ASSERT_TRUE(crowd.parked.wait_blocking_for_at_least(n, generous))
      << crowd.parked.get() << " of " << n << " threads got to block";
  long kib_blocked = resident_kib();
  Live blocked = live();
  EXPECT_EQ(blocked.stacks - before.stacks, n) << "a managed stack per thread";
  EXPECT_EQ(blocked.signal_stacks - before.signal_stacks, n) << "a signal stack per thread";
  EXPECT_EQ(blocked.memprof_threads - before.memprof_threads, n);
  crowd.release.set();
  EXPECT_EQ(join_crowd(descrs), (size_t)n) << "every thread had an id of its own";
  EXPECT_EQ(crowd.wrong_domain.load(), 0);
  Live after = live();
  EXPECT_EQ(after.stacks, before.stacks) << "every stack was given back";
  EXPECT_EQ(after.signal_stacks, before.signal_stacks);
  EXPECT_EQ(after.memprof_threads, before.memprof_threads);
  report("one domain", n, kib_before, kib_blocked, std::chrono::steady_clock::now() - start);
}

TEST_F(Scale, EightDomainsOfFiveHundredThreads) {
  constexpr int domains = 8, n = 500;
  auto start = std::chrono::steady_clock::now();
  Live before = live();
  long kib_before = resident_kib();
  Crowd crowds[domains];
  Counter all_parked;
  Event release;
  std::atomic<int> distinct_ids[domains];
  velk_domain_handle *handles[domains];
  for (int d = 0; d < domains; ++d) {
    distinct_ids[d] = 0;
    handles[d] = velk_domain_spawn(velk::closure([&, d](value) {
      Crowd &crowd = crowds[d];
      value descrs = start_crowd(n, crowd);
      velk::Root root(descrs);
      // The domain's own thread waits in a blocking section too, so its crowd can start.
      EXPECT_TRUE(crowd.parked.wait_blocking_for_at_least(n, generous));
      all_parked.add(n);
      EXPECT_TRUE(release.wait_blocking(generous));
      crowd.release.set();
      distinct_ids[d] = (int)join_crowd(descrs);
      return Val_unit;
    }));
  }
  ASSERT_TRUE(all_parked.wait_blocking_for_at_least(domains * n, generous))
      << all_parked.get() << " of " << domains * n << " threads got to block";
  long kib_blocked = resident_kib();
  Live blocked = live();
  EXPECT_EQ(blocked.stacks - before.stacks, domains * n);
  EXPECT_EQ(blocked.signal_stacks - before.signal_stacks, domains * n);
  release.set();
  for (velk_domain_handle *h : handles)
    velk_domain_join(h);
  for (int d = 0; d < domains; ++d) {
    EXPECT_EQ(distinct_ids[d].load(), n) << "domain " << d;
    EXPECT_EQ(crowds[d].wrong_domain.load(), 0) << "domain " << d;
  }
  Live after = live();
  EXPECT_EQ(after.stacks, before.stacks);
  EXPECT_EQ(after.signal_stacks, before.signal_stacks);
  EXPECT_EQ(after.memprof_threads, before.memprof_threads);
  report("8 domains", domains * n, kib_before, kib_blocked,
         std::chrono::steady_clock::now() - start);
}

} // namespace

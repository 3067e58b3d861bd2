// SPDX-License-Identifier: MIT
// The child of a fork as the thread table sees it: only the forking thread's record is left, in
// a ring of one, holding a fresh master lock with no waiters; every channel's mutex is usable
// again; the parent's tick thread is forgotten, and the child's first creation starts its own.
//
// The child reports through its exit status only: the number of the first check that failed.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "lifecycle2_internal.hpp"
#include "lifecycle2_support.hpp"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

const char *const child_checks[] = {
    "ok",
    "the forking thread's record is not the active thread",
    "the ring does not hold the forking thread's record alone",
    "the other threads' records (stacks, profiler states) were not freed",
    "the key does not name the forking thread's record",
    "the master lock is not held",
    "the master lock counts waiters",
    "the tick thread of the parent is still taken as running",
    "a channel's mutex is still taken",
    "a thread created in the child did not run",
    "the child's first creation started no tick thread",
    "the ring is not back to the forking thread alone after the join",
};

// Runs in the child, as the forking thread. `parent` is what was alive in the parent just before
// the fork, `others` the number of records besides the forking thread's.
int child_main(velk_thread_t forking, const std::vector<channel *> &channels,
               const struct velk_live_counts &parent, int others) {
  alarm(30);
  velk_thread_table *entry = &thread_table[velk_state->id];
  int check = 0;
  auto failed = [&check](bool ok) {
    ++check;
    return !ok;
  };
  if (failed(entry->active_thread == forking))
    return check;
  if (failed(ring_size(velk_state->id) == 1 && forking->next == forking &&
             forking->prev == forking))
    return check;
  struct velk_live_counts now;
  velk_live_counts(&now);
  if (failed(now.stacks == parent.stacks - others &&
             now.memprof_threads == parent.memprof_threads - others))
    return check;
  if (failed(pthread_getspecific(velk_thread_key) == forking))
    return check;
  if (failed(master_lock_busy(&entry->thread_lock)))
    return check;
  if (failed(st_masterlock_waiters(&entry->thread_lock) == 0))
    return check;
  if (failed(entry->tick_thread_running == 0 && entry->tick_thread_stop.load() == 0))
    return check;
  bool all_free = true;
  for (channel *ch : channels) {
    if (pthread_mutex_trylock(&ch->mutex) == 0)
      pthread_mutex_unlock(&ch->mutex);
    else
      all_free = false;
  }
  if (failed(all_free))
    return check;
  // ThreadSanitizer does not follow a process that starts threads after a fork of several
  // threads: it ends such a child at its first pthread_create (unless die_after_fork=0, which
  // voids its guarantees). Under it the child checks everything but its new threads.
  if (under_thread_sanitizer)
    return 0;
  bool ran = false;
  value t = velk_thread_new(velk::closure([&](value) {
    ran = true;
    return Val_unit;
  }));
  bool tick_started = entry->tick_thread_running == 1;
  velk_thread_join(t);
  if (failed(ran))
    return check;
  if (failed(tick_started))
    return check;
  if (failed(ring_size(velk_state->id) == 1))
    return check;
  velk_thread_cleanup(Val_unit);
  return 0;
}

struct ForkRow {
  const char *name;
  int waiting;  // threads that wait for the master lock when the process forks
  bool holder;  // a thread in a blocking section holds a channel's mutex then
  bool ticking; // the domain has a tick thread then
};

void PrintTo(const ForkRow &row, std::ostream *os) {
  *os << row.name;
}

class ForkInternal : public LinkedThreadsTest, public ::testing::WithParamInterface<ForkRow> {};

TEST_P(ForkInternal, ChildKeepsTheForkingThreadAlone) {
  const ForkRow &row = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<channel *> channels = {velk_open_channel(fds[1]), velk_open_channel(fds[1])};
  Event held, release;
  value threads[4] = {Val_unit, Val_unit, Val_unit, Val_unit};
  velk__roots_block roots{velk_state->local_roots, 1, 4, {threads}};
  velk_state->local_roots = &roots;
  int n = 0;
  if (row.ticking)
    velk_thread_join(velk_thread_new(velk::closure([](value) { return Val_unit; })));
  if (row.holder) {
    channel *ch = channels[1];
    threads[n++] = velk_thread_new(velk::closure([&, ch](value) {
      velk::Blocking section;
      pthread_mutex_lock(&ch->mutex);
      held.set();
      release.wait();
      pthread_mutex_unlock(&ch->mutex);
      return Val_unit;
    }));
    ASSERT_TRUE(held.wait_blocking());
  }
  // A waiter that a tick lets run before the fork yields until it is released, so that it is
  // always waiting for the master lock (in its first acquisition or in a yield) while this
  // thread holds it.
  std::atomic<bool> go{false};
  for (int i = 0; i < row.waiting; ++i)
    threads[n++] = velk_thread_new(velk::closure([&](value) {
      while (!go)
        velk_thread_yield(Val_unit);
      return Val_unit;
    }));
  st_masterlock *m = &thread_table[0].thread_lock;
  // The new threads count themselves as waiters without needing anything from this thread,
  // which must keep the master lock (no blocking section, no safepoint) until it has forked.
  ASSERT_TRUE(wait_until([&] { return st_masterlock_waiters(m) == uintnat(row.waiting); }));
  ASSERT_EQ(thread_table[0].tick_thread_running, row.ticking ? 1 : 0);
  ASSERT_EQ(ring_size(0), 1 + n);
  // No other thread may be inside the allocator at the fork (see the helper).
  ASSERT_TRUE(wait_until_other_threads_sleep());
  struct velk_live_counts parent;
  velk_live_counts(&parent);

  pid_t pid = velk_fork();
  if (pid == 0)
    _exit(child_main(main_record, channels, parent, n));
  ASSERT_GT(pid, 0);

  release.set();
  go = true;
  int status = 0;
  {
    velk::Blocking section;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << child_status_text(status, child_checks);
  for (int i = 0; i < n; ++i)
    velk_thread_join(threads[i]);
  velk_state->local_roots = roots.next;
  EXPECT_EQ(ring_size(0), 1);
  for (channel *ch : channels)
    velk_close_channel(ch);
  close(fds[0]);
  close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Rows, ForkInternal,
                         ::testing::Values(ForkRow{"AloneWithoutTickThread", 0, false, false},
                                           ForkRow{"AloneWithTickThread", 0, false, true},
                                           ForkRow{"WithWaiters", 2, false, true},
                                           ForkRow{"WithWaitersAndChannelHolder", 2, true, true}),
                         [](const ::testing::TestParamInfo<ForkRow> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

// SPDX-License-Identifier: MIT
// Fork under load: the process forks again and again while the other threads of the domain
// run CPU-bound code (preempted by the tick), wait for the master lock, wait in blocking
// sections and hold a channel's mutex, and the forking thread changes from one fork to the
// next. Every child must work with the forking thread alone -- its own state intact, the
// channel usable, new threads made and joined, a collection, blocking sections -- and exit
// cleanly; the parent's threads must go on as if nothing happened.
//
// A child reports through its exit status only, and an alarm ends it if it deadlocks.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "lifecycle2_support.hpp"
#include "velk_test.hpp"

using namespace velk::test;

namespace {

constexpr int forks = 12;
constexpr int spinners = 2, yielders = 2;

enum ChildCheck {
  child_ok,
  child_wrong_self,
  child_lost_state,
  child_thread_did_not_run,
  child_grandchild_did_not_run,
  child_check_count
};
const char *const child_check_names[] = {
    "ok",
    "velk_thread_self is not the forking thread",
    "the forking thread's roots or stack changed",
    "a thread created in the child did not run",
    "a thread created by a thread of the child did not run",
};

// The child's work, as the forking thread: only the runtime and the library are used.
int child_main(struct channel *ch, intnat forking_id, value &mine, intnat mine_tag) {
  alarm(30);
  // An interrupt that the parent's tick thread requested may still be pending: taken at this
  // safepoint, it does not make the runtime start a backup thread at the first blocking section
  // (a new thread, which the sanitizers could not follow in a child).
  velk_poll();
  if (thread_id_of(lib().self(Val_unit)) != forking_id)
    return child_wrong_self;
  // The holder thread of the parent had this channel's mutex at the fork.
  static const char text[] = "child\n";
  velk_channel_write(ch, text, sizeof text - 1);
  velk_channel_flush(ch);
  velk_gc_collect();
  { velk::Blocking section; }
  lib().yield(Val_unit);
  if (!velk_is_valid_value(mine) || Field(mine, 0) != Val_long(mine_tag))
    return child_lost_state;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers of this toolchain cannot follow a child that starts threads after a
  // multi-threaded fork: ThreadSanitizer ends it by design, and AddressSanitizer does not take
  // its allocator's locks across fork(), so a new thread could wait for ever for one that a
  // thread of the parent held. Under them the child checks everything but new threads.
  return child_ok;
#endif
  // Threads of the child: one made here, which makes one more.
  std::atomic<int> ran{0};
  value t = lib().thread_new(velk::closure([&](value) {
    ran.fetch_add(1);
    value g = lib().thread_new(velk::closure([&](value) {
      ran.fetch_add(10);
      return Val_unit;
    }));
    lib().join(g);
    return Val_unit;
  }));
  lib().join(t);
  if (ran.load() % 10 != 1)
    return child_thread_did_not_run;
  if (ran.load() / 10 != 1)
    return child_grandchild_did_not_run;
  if (!velk_is_valid_value(mine) || Field(mine, 0) != Val_long(mine_tag))
    return child_lost_state;
  return child_ok;
}

std::string read_all(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

// Forks from the calling thread, runs the child, waits for it; returns its status.
int fork_and_wait(struct channel *ch, intnat tag) {
  value mine = velk_alloc_3(0, Val_long(tag), Val_unit, Val_unit);
  velk::Root root(mine);
  intnat self = thread_id_of(lib().self(Val_unit));
  pid_t pid = velk_fork();
  if (pid == 0)
    _exit(child_main(ch, self, mine, tag));
  if (pid < 0)
    return -1;
  int status = 0;
  velk::Blocking section;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class ForkLoad : public ThreadsTest {};

TEST_F(ForkLoad, EveryChildWorksWhileTheParentsThreadsRun) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct channel *ch = velk_open_channel(fds[1]);
  std::atomic<bool> stop{false};
  std::atomic<long> spins{0}, yields{0}, sections{0};
  Counter started;

  constexpr int n = spinners + yielders + 2;
  value threads[n];
  for (value &t : threads)
    t = Val_unit;
  velk__roots_block roots{velk_state->local_roots, 1, n, {threads}};
  velk_state->local_roots = &roots;
  int k = 0;
  // CPU-bound: only the tick makes them give the master lock away.
  for (int i = 0; i < spinners; ++i)
    threads[k++] = lib().thread_new(velk::closure([&](value) {
      started.add();
      while (!stop.load()) {
        velk_poll();
        spins.fetch_add(1);
      }
      return Val_unit;
    }));
  // Always coming back for the master lock: yields and short blocking sections.
  for (int i = 0; i < yielders; ++i)
    threads[k++] = lib().thread_new(velk::closure([&](value) {
      started.add();
      while (!stop.load()) {
        lib().yield(Val_unit);
        yields.fetch_add(1);
        {
          velk::Blocking section;
          sched_yield();
        }
        sections.fetch_add(1);
      }
      return Val_unit;
    }));
  // Waits in a join for the whole run. In a child forked by another thread, nothing keeps the
  // joined thread's descriptor alive any more, and the child's collection destroys its event,
  // on which this thread of the parent was waiting.
  threads[k] = lib().thread_new(velk::closure_with_env(
      [&](value self, value) {
        value joined = velk::env(self, 0);
        velk::Root root(joined);
        started.add();
        lib().join(joined);
        return Val_unit;
      },
      {threads[0]}));
  ++k;
  // Takes the channel's mutex inside a blocking section for each fork, and gives it up after.
  Counter holding, released;
  int round = 0;
  threads[k++] = lib().thread_new(velk::closure([&](value) {
    started.add();
    for (int r = 0; r < forks; ++r) {
      velk::Blocking section;
      pthread_mutex_lock(&ch->mutex);
      holding.add();
      released.wait_for_at_least(r + 1, std::chrono::seconds(60));
      pthread_mutex_unlock(&ch->mutex);
    }
    return Val_unit;
  }));
  ASSERT_TRUE(started.wait_blocking_for_at_least(n));

  for (round = 0; round < forks; ++round) {
    SCOPED_TRACE("fork " + std::to_string(round));
    ASSERT_TRUE(holding.wait_blocking_for_at_least(round + 1)) << "the holder has the mutex";
    long spins_before = spins.load(), yields_before = yields.load();
    int status = -1;
    if (round % 2 == 0) {
      status = fork_and_wait(ch, 1000 + round);
    } else {
      // Fork from another thread of the domain while this one waits in a join.
      value forker = lib().thread_new(velk::closure([&](value) {
        status = fork_and_wait(ch, 1000 + round);
        return Val_unit;
      }));
      lib().join(forker);
    }
    released.add();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << child_status_text(status, child_check_names);
    // The parent's threads went on around the fork.
    ASSERT_TRUE(wait_until([&] {
      velk::Blocking section;
      return spins.load() > spins_before && yields.load() > yields_before;
    })) << "the parent's threads run on";
  }
  stop = true;
  for (value t : threads)
    lib().join(t);
  velk_state->local_roots = roots.next;

  static const char text[] = "parent\n";
  velk_channel_write(ch, text, sizeof text - 1);
  velk_close_channel(ch);
  close(fds[1]);
  std::string expected;
  for (int i = 0; i < forks; ++i)
    expected += "child\n";
  EXPECT_EQ(read_all(fds[0]), expected + "parent\n") << "every child wrote through the channel";
  close(fds[0]);
}

} // namespace

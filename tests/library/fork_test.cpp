// SPDX-License-Identifier: MIT
// Fork from a domain with several threads: the child goes on with the forking thread alone,
// writes to a channel that another thread of the parent held, and runs new threads under a tick
// thread of its own; the parent's threads go on as if nothing happened.
//
// The child reports through its exit status only (it never returns into the test framework),
// and a watchdog alarm ends it if it deadlocks.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "lifecycle2_support.hpp"
#include "velk_test.hpp"

using namespace velk::test;

namespace {

// What the child checks, in order; its exit status is the index of the first failed check.
enum ChildCheck {
  child_ok,
  child_self_changed,
  child_thread_did_not_run,
  child_not_preempted,
  child_check_count
};
const char *const child_check_names[child_check_count] = {
    "ok",
    "velk_thread_self changed in the child",
    "a thread created in the child did not run",
    "the child's running thread was never preempted: no tick thread",
};

enum class ChildStart {
  create_at_once, // the child's first creation must start a tick thread of its own
  cleanup_first,  // velk_thread_cleanup in the child must not wait for the parent's tick thread
};

// Runs in the child, as the forking thread. Only the runtime and the library are used.
int child_main(struct channel *ch, intnat forking_id, ChildStart start) {
  alarm(30);
  if (thread_id_of(lib().self(Val_unit)) != forking_id)
    return child_self_changed;
  // Another thread of the parent held this channel's mutex when the process forked.
  static const char text[] = "child\n";
  velk_channel_write(ch, text, sizeof text - 1);
  velk_channel_flush(ch);
  { velk::Blocking section; }
  if (start == ChildStart::cleanup_first)
    lib().cleanup(Val_unit);
  // ThreadSanitizer does not follow a process that starts threads after a fork of several
  // threads: it ends such a child at its first pthread_create (unless die_after_fork=0, which
  // voids its guarantees). Under it the child checks everything but its new threads.
  if (under_thread_sanitizer)
    return child_ok;

  std::atomic<bool> ran{false};
  value t = lib().thread_new(velk::closure([&](value) {
    ran = true;
    return Val_unit;
  }));
  lib().join(t);
  if (!ran)
    return child_thread_did_not_run;

  // This thread only polls: the new thread gets the master lock only if a tick makes it yield.
  std::atomic<bool> other_ran{false};
  value other = lib().thread_new(velk::closure([&](value) {
    other_ran = true;
    return Val_unit;
  }));
  velk::Root other_root(other);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!other_ran && std::chrono::steady_clock::now() < deadline)
    velk_poll();
  if (!other_ran)
    return child_not_preempted;
  lib().join(other);
  lib().cleanup(Val_unit);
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

void PrintTo(ChildStart start, std::ostream *os) {
  *os << (start == ChildStart::create_at_once ? "create at once" : "cleanup first");
}

class ForkTest : public ThreadsTest, public ::testing::WithParamInterface<ChildStart> {};

TEST_P(ForkTest, ChildGoesOnWithTheForkingThreadAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct channel *ch = velk_open_channel(fds[1]);
  Event held, release_holder;
  Counter finished;

  value threads[3] = {Val_unit, Val_unit, Val_unit};
  velk__roots_block roots{velk_state->local_roots, 1, 3, {threads}};
  velk_state->local_roots = &roots;
  // The holder keeps the channel's mutex from inside a blocking section until released.
  threads[0] = lib().thread_new(velk::closure([&](value) {
    {
      velk::Blocking section;
      pthread_mutex_lock(&ch->mutex);
      held.set();
      release_holder.wait();
      pthread_mutex_unlock(&ch->mutex);
    }
    finished.add();
    return Val_unit;
  }));
  ASSERT_TRUE(held.wait_blocking());
  // Two threads that wait for the master lock, which this thread keeps until after the fork. If a
  // tick lets one run meanwhile, it yields until released, waiting for the lock again.
  std::atomic<bool> go{false};
  for (int i = 1; i < 3; ++i)
    threads[i] = lib().thread_new(velk::closure([&](value) {
      while (!go)
        lib().yield(Val_unit);
      finished.add();
      return Val_unit;
    }));
  const intnat forking_id = thread_id_of(lib().self(Val_unit));
  // No other thread may be inside the allocator at the fork (see the helper).
  ASSERT_TRUE(wait_until_other_threads_sleep());

  pid_t pid = velk_fork();
  if (pid == 0)
    _exit(child_main(ch, forking_id, GetParam()));
  ASSERT_GT(pid, 0);

  release_holder.set();
  go = true;
  int status = 0;
  {
    velk::Blocking section;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << child_status_text(status, child_check_names);
  for (value t : threads)
    lib().join(t);
  velk_state->local_roots = roots.next;
  EXPECT_EQ(finished.get(), 3);

  static const char text[] = "parent\n";
  velk_channel_write(ch, text, sizeof text - 1);
  velk_close_channel(ch);
  close(fds[1]);
  EXPECT_EQ(read_all(fds[0]), "child\nparent\n");
  close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(Child, ForkTest,
                         ::testing::Values(ChildStart::create_at_once, ChildStart::cleanup_first),
                         [](const ::testing::TestParamInfo<ChildStart> &info) {
                           return info.param == ChildStart::create_at_once ? "CreatesAtOnce"
                                                                           : "CleansUpFirst";
                         });

} // namespace

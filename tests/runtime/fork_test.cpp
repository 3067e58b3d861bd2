// SPDX-License-Identifier: MIT
// Fork: refused while another domain runs; in the child the runtime goes on with the forking
// domain alone and the at-fork hook runs. The child reports by its exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "runtime_test.hpp"

namespace {

using velk::rt_test::Domain;
using velk::rt_test::is_pair;
using velk::rt_test::make_pair;
using velk::test::Event;

class Fork : public velk::test::RuntimeTest {};

int wait_child(pid_t pid) {
  int status = 0;
  velk::blocking([&] { waitpid(pid, &status, 0); });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Fork, IsRefusedWhileAnotherDomainRuns) {
  Event release;
  {
    Domain other([&] { release.wait_blocking(); });
    EXPECT_EQ(velk::test::raised_text([] { velk_fork(); }),
              "Failure(\"Unix.fork: cannot fork while several domains are running\")");
    release.set();
  }
  EXPECT_EQ(velk_num_domains_running.load(), 1u);
}

std::atomic<int> atfork_calls{0};
std::atomic<bool> atfork_held_lock{false};

TEST_F(Fork, TheChildRunsTheAtForkHookAndGoesOn) {
  // A domain that has come and gone leaves its slot free: fork is allowed again.
  {
    Domain gone([] {});
  }
  velk_atfork_hook = [] {
    atfork_calls.fetch_add(1);
    atfork_held_lock.store(velk_domain_lock_held_by_self() != 0);
    // What a threads library does there: the domain lock made free, then taken again.
    velk_reset_domain_lock();
    if (velk_domain_lock_held_by_self())
      _exit(20);
    velk_acquire_domain_lock();
  };
  value kept = make_pair(3, "kept across fork");
  velk::Root r(kept);
  pid_t pid = velk_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: only the forking thread exists. Exit codes say what went wrong.
    int code = 0;
    if (atfork_calls.load() != 1)
      code = 10;
    else if (!atfork_held_lock.load())
      code = 11;
    else {
      velk_gc_collect();
      if (!is_pair(kept, 3, "kept across fork"))
        code = 12;
      else {
        velk_enter_blocking_section();
        velk_leave_blocking_section();
        if (!velk_domain_lock_held_by_self())
          code = 13;
      }
    }
    _exit(code);
  }
  EXPECT_EQ(atfork_calls.load(), 0) << "the hook runs in the child only";
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(is_pair(kept, 3, "kept across fork"));
}

} // namespace

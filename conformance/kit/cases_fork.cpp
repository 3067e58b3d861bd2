// SPDX-License-Identifier: MIT
// The child of a fork keeps only the thread that forked: the threads it lost are gone for good
// (their joins return at once), and what it kept works: collections, and new threads (but under
// ThreadSanitizer, which ends a child of a process of several threads at its first new thread).
// A child reports through its exit status and stderr, which the case's output shows.
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "kit.hpp"

namespace {

using namespace kit;

Event lost_waiting;
Event lost_released;
value lost_thread = Val_unit; // global roots
value main_thread = Val_unit;

void waits_across_the_fork(value) {
  velk_enter_blocking_section();
  lost_waiting.set();
  lost_released.wait("the parent to let the thread go after the fork");
  velk_leave_blocking_section();
}

// In the child, on the thread that forked.
[[noreturn]] void child_checks(std::initializer_list<value *> lost) {
  for (value *descr : lost)
    join(*descr); // at once: the child has no such thread
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(w);
  w = make_witness(9);
  velk_host_collect();
  check_witness(w, 9, "a local root of the forking thread in the child");
  VELK_ROOTS_END();
  if (!under_thread_sanitizer) {
    static std::atomic<bool> ran{false};
    join(spawn([](value) { ran.store(true); }));
    KIT_CHECK(ran.load(), "a thread created in the forked child did not run");
  }
  fflush(stderr);
  _exit(0);
}

void wait_for_child(pid_t pid) {
  KIT_CHECK(pid > 0, "velk_fork failed");
  int status = 0;
  velk_enter_blocking_section();
  pid_t got = waitpid(pid, &status, 0);
  velk_leave_blocking_section();
  KIT_CHECK(got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "the forked child failed (wait status " + std::to_string(status) +
                "); its own message, if any, is above");
}

void start_thread_to_lose() {
  velk_register_generational_global_root(&lost_thread);
  velk_modify_generational_global_root(&lost_thread, spawn(waits_across_the_fork));
  lost_waiting.wait_blocking("the thread that the child loses to wait");
}

void let_the_lost_thread_end() {
  lost_released.set();
  join(lost_thread);
  velk_remove_generational_global_root(&lost_thread);
}

void fork_from_main_case() {
  start_thread_to_lose();
  pid_t pid = velk_fork();
  if (pid == 0)
    child_checks({&lost_thread});
  wait_for_child(pid);
  let_the_lost_thread_end();
}

// ---- Forked from a thread that is not the domain's main thread ---------------------------------

value raise_at_site(value, value) {
  velk_raise_at(velk_make_exception("Kit_before_the_fork", Val_unit), "kit-site-before-the-fork");
}

void forker(value) {
  pid_t pid = velk_fork();
  if (pid == 0)
    child_checks({&lost_thread, &main_thread});
  wait_for_child(pid);
}

void fork_from_thread_case() {
  velk_register_generational_global_root(&main_thread);
  velk_modify_generational_global_root(&main_thread, lib().self(Val_unit));
  // The main thread's context gets a backtrace buffer and a register area, which the host makes
  // on first use; the child frees them with the main thread's record, which it loses.
  velk_record_backtrace(1);
  velk_callback_exn(closure_of(raise_at_site), Val_unit);
  velk_reg_set(0, make_witness(1));
  start_thread_to_lose();
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(forker);
  join(d);
  VELK_ROOTS_END();
  check_witness(velk_reg_get(0), 1, "register 0 of the main thread, which did not fork");
  velk_reg_set(0, Val_unit);
  velk_record_backtrace(0);
  let_the_lost_thread_end();
  velk_remove_generational_global_root(&main_thread);
}

} // namespace

namespace kit {

void add_fork_cases(Cases &cases) {
  cases.push_back({"fork.child-keeps-only-the-forking-thread",
                   "Fork: velk_fork calls velk_atfork_hook in the child, on the forking thread, "
                   "while it is the child's only thread; velk_reset_domain_lock then makes the "
                   "domain lock free for the library to take again, and the host's own locks "
                   "work in the child.",
                   needs_fork, true, fork_from_main_case});
  cases.push_back(
      {"fork.child-of-a-created-thread-frees-the-lost-main-thread",
       "Fork from any thread: the child frees the records of the threads it lost, the domain's "
       "main thread among them, with what they saved: velk_free_stack gets the domain's own "
       "stack, velk_memprof_delete_thread the domain's own profiler state, "
       "velk_free_gc_regs_buckets and velk_free_backtrace_buffer what the host made on first "
       "use, velk_free_signal_stack another thread's signal stack.",
       needs_fork, true, fork_from_thread_case});
}

} // namespace kit

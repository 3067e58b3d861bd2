// SPDX-License-Identifier: MIT
// The child of a fork keeps only the thread that forked: the threads it lost are gone for good
// (their joins return at once, their records and what they held are given back, once), a thread
// that waited for the domain at the fork waits no more, the channels' mutexes are free again,
// and what the child kept works: its alternate signal stack, collections, yields, new threads
// and their ticks (but under ThreadSanitizer, which ends a child of a process of several threads
// at its first new thread). A child reports through its exit status and stderr, which the
// case's output shows, and through its steps; the parent gives it a bounded time.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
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

// Two threads of the child that only compute: they hand the domain over at ticks alone.
std::atomic<bool> child_worker_started{false};
std::atomic<bool> child_main_ran_again{false};

void child_compute(value) {
  child_worker_started.store(true);
  repeat_until([] { return child_main_ran_again.load(); }, [] { velk_poll(); },
               "the child's main thread to get the domain back at a tick");
}

// In the child, on the thread that forked.
[[noreturn]] void child_checks(std::initializer_list<value *> lost) {
  step("the child joins the threads it lost");
  for (value *descr : lost)
    join(*descr); // at once: the child has no such thread
  step("the child collects");
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(w);
  w = make_witness(9);
  collect();
  check_witness(w, 9, "a local root of the forking thread in the child");
  step("the child yields: nobody waits for its domain any more");
  lib().yield(Val_unit);
  VELK_ROOTS_END();
  if (!under_thread_sanitizer) {
    step("the child creates a thread and joins it");
    static std::atomic<bool> ran{false};
    join(spawn([](value) { ran.store(true); }));
    KIT_CHECK(ran.load(), "a thread created in the forked child did not run");
    step("the child's threads take turns at ticks");
    VELK_ROOTS_BEGIN();
    VELK_LOCAL(d);
    d = spawn(child_compute);
    repeat_until([] { return child_worker_started.load(); }, [] { velk_poll(); },
                 "a thread created in the child to start at a tick while the child's main "
                 "thread computes (does the child have a tick thread?)");
    child_main_ran_again.store(true);
    join(d);
    VELK_ROOTS_END();
  }
  step("the child is done");
  fflush(stderr);
  _exit(0);
}

// Within half the wait limit: the threads the case keeps waiting meanwhile give up later.
void wait_for_child(pid_t pid) {
  KIT_CHECK(pid > 0, "velk_fork failed");
  step("the parent waits for its forked child");
  int status = 0;
  pid_t got = 0;
  velk_enter_blocking_section();
  const auto limit = wait_limit() / 2;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    sched_yield();
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    KIT_FAIL("the forked child did not end within " + std::to_string(limit.count()) +
             " ms: its steps show where it was (a child with no step of its own never came back "
             "from velk_fork, where the host runs velk_atfork_hook)");
  }
  velk_leave_blocking_section();
  KIT_CHECK(got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "the forked child " + wait_status_text(status) + "; its own message, if any, is above");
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
  step("the main thread forks while another thread waits in a blocking section");
  pid_t pid = velk_fork();
  if (pid == 0) {
    step("the child is back from velk_fork");
    child_checks({&lost_thread});
  }
  wait_for_child(pid);
  let_the_lost_thread_end();
}

// ---- Forked from a thread that is not the domain's main thread ---------------------------------

value raise_at_site(value, value) {
  velk_raise_at(velk_make_exception("Kit_before_the_fork", Val_unit), "kit-site-before-the-fork");
}

bool same_resources(const velk_host_resources &a, const velk_host_resources &b) {
  return a.native_blocks == b.native_blocks && a.stacks == b.stacks &&
         a.signal_stacks == b.signal_stacks && a.profiler_states == b.profiler_states;
}

std::string text_of(const velk_host_resources &r) {
  return std::to_string(r.native_blocks) + " native blocks, " + std::to_string(r.stacks) +
         " stacks, " + std::to_string(r.signal_stacks) + " signal stacks, " +
         std::to_string(r.profiler_states) + " profiler states";
}

void forker(value) {
  stack_t own{};
  sigaltstack(nullptr, &own);
  velk_host_resources before{};
  if (host().counts_resources != 0)
    velk_host_count_resources(&before);
  step("a created thread forks while the main thread and another thread wait");
  pid_t pid = velk_fork();
  if (pid == 0) {
    step("the child is back from velk_fork; it looks at the forking thread's alternate signal "
         "stack");
    stack_t now{};
    sigaltstack(nullptr, &now);
    KIT_CHECK((own.ss_flags & SS_DISABLE) != 0 ||
                  ((now.ss_flags & SS_DISABLE) == 0 && now.ss_sp == own.ss_sp),
              "in the child, the forking thread lost its alternate signal stack when the library "
              "freed the lost threads' (" +
                  point(fork_child_takes_back_what_was_lost) + ")");
    if (host().counts_resources != 0) {
      // The two lost records (the main thread's, another created thread's), the other thread's
      // signal stack and profiler state, both lost threads' stacks (the domain's own among
      // them): given back, each once.
      velk_host_resources expected = before, after{};
      expected.native_blocks -= 2;
      expected.stacks -= 2;
      expected.signal_stacks -= 1;
      expected.profiler_states -= 1;
      velk_host_count_resources(&after);
      KIT_CHECK(same_resources(after, expected),
                "the child holds " + text_of(after) + " where it should hold " + text_of(expected) +
                    " once the records of the two threads it lost are freed (" +
                    point(fork_child_takes_back_what_was_lost) + ")");
    }
    child_checks({&lost_thread, &main_thread});
  }
  wait_for_child(pid);
}

std::atomic<bool> ticked_worker_started{false};

void fork_from_thread_case() {
  if (host().counts_resources != 0) {
    // The tick thread gives back its start-up block once it runs: one tick first, so that the
    // counts before and after the fork see the same.
    VELK_ROOTS_BEGIN();
    VELK_LOCAL(d);
    d = spawn([](value) { ticked_worker_started.store(true); });
    repeat_until([] { return ticked_worker_started.load(); }, [] { velk_poll(); },
                 "a tick to start a new thread while the main thread computes");
    join(d);
    VELK_ROOTS_END();
  }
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

// ---- A thread waiting for the domain at the fork --------------------------------------------

std::atomic<bool> registering{false};
std::atomic<pid_t> registering_tid{0};

void *register_and_leave(void *) {
  registering_tid.store(current_tid());
  registering.store(true);
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0 in a native thread");
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  return nullptr;
}

void fork_with_a_waiter_case() {
  join(spawn([](value) {})); // the parent's tick thread runs, and is lost to the child
  pthread_t t = start_native(register_and_leave);
  repeat_until([] { return registering.load(); }, [] { sched_yield(); },
               "the native thread to start");
  wait_until_asleep(registering_tid.load(), "the native thread to wait for domain 0");
  step("the main thread forks while a native thread waits for domain 0");
  pid_t pid = velk_fork();
  if (pid == 0) {
    step("the child is back from velk_fork");
    child_checks({});
  }
  wait_for_child(pid);
  join_native_blocking(t);
}

// ---- Channels ----------------------------------------------------------------------------------

struct channel *the_channel = nullptr;
Event channel_held, channel_released;

void *hold_the_channel(void *) {
  pthread_mutex_lock(&the_channel->mutex);
  channel_held.set();
  channel_released.wait("the parent to let the channel go after the fork");
  pthread_mutex_unlock(&the_channel->mutex);
  return nullptr;
}

void fork_with_a_busy_channel_case() {
  the_channel = velk_host_open_channel(STDERR_FILENO);
  KIT_CHECK(the_channel != nullptr, "velk_host_open_channel returned null");
  pthread_t t = start_native(hold_the_channel);
  channel_held.wait_blocking("a native thread to take the channel's mutex");
  step("the main thread forks while another thread holds a channel's mutex");
  pid_t pid = velk_fork();
  if (pid == 0) {
    step("the child is back from velk_fork; it takes the channel's mutex");
    int rc = pthread_mutex_trylock(&the_channel->mutex);
    KIT_CHECK(rc == 0, std::string("in the forked child, the mutex of an open channel, which a "
                                   "thread of the parent held at the fork, is still taken (") +
                           strerror(rc) + "): the library did not make it anew");
    pthread_mutex_unlock(&the_channel->mutex);
    child_checks({});
  }
  wait_for_child(pid);
  channel_released.set();
  join_native_blocking(t);
  velk_host_close_channel(the_channel);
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
       "use, velk_free_signal_stack another thread's signal stack (with counts: each given back "
       "once).",
       needs_fork,
       true,
       fork_from_thread_case,
       {fork_child_takes_back_what_was_lost}});
  cases.push_back({"fork.child-of-a-domain-with-a-waiting-thread-runs-alone",
                   "Fork: the child's domain lock is free for the forking thread after "
                   "velk_reset_domain_lock, though a thread of the parent waited for the domain "
                   "at the fork; the library counts no waiter there, and starts a tick thread "
                   "anew for the child's threads.",
                   needs_fork, true, fork_with_a_waiter_case});
  cases.push_back({"fork.child-reinitializes-the-channels",
                   "Fork and channels: every channel of velk_all_opened_channels has its mutex "
                   "made anew in the child (velk_plat_mutex_reinit), also one that a thread of the "
                   "parent held at the fork.",
                   needs_fork | needs_channels, true, fork_with_a_busy_channel_case});
}

} // namespace kit

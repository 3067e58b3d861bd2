// SPDX-License-Identifier: MIT
// The fault-injection matrix: every failure point of the library, at every call site where it
// can be reached, with the outcome each one must have.
//
// A row names the call site (which operation reaches the failing call), the failure point (an
// allocator of the runtime through velk_fault_arm, or a POSIX call through arm_posix_failure),
// how many calls at that point to let through first, and the outcome: a raised exception and
// its text, a registration that returns 0, a silent or a warned rename, or the end of the
// process with a message (a death test). Every row that does not end the process then checks
// that nothing was linked, nothing leaked (the runtime's live counts after a collection; and
// LeakSanitizer in the asan build), the master lock is where it must be, and the next ordinary
// call works.
//
// Failures are armed right before the call they aim at, from the thread that makes it, while
// no other thread of the process makes calls at that point; each row checks that its fault was
// actually taken.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal.h"
#include "registry_support.hpp"
#include "velk_test.hpp"

namespace {

using velk::test::arm_posix_failure;
using velk::test::disarm_posix_failures;
using velk::test::Hooks;
using velk::test::posix_failures_hit;
using velk::test::PosixCall;

enum class Site {
  initialize,   // velk_thread_initialize, library not yet initialized
  thread_new,   // velk_thread_new from domain 0's main thread
  c_register,   // velk_c_thread_register from a native thread
  domain_start, // the domain-initialize hook in a newly spawned domain
  fork_child,   // the at-fork hook in a forked child
  rename,       // velk_set_current_thread_name
};

enum class Point {
  stat_alloc, // the raising allocator (a domain's main record)
  stat_alloc_noexc,
  stat_calloc_noexc,
  alloc_main_stack,
  memprof_new_thread,
  alloc,             // a managed allocation (a termination-status block)
  init_signal_stack, // a registered thread's signal stack
  pthread_create,
  pthread_mutex_init,
  pthread_cond_init,
  pthread_key_create,
  prctl,
};

enum class Outcome {
  raises,       // the operation raises `text`
  returns_zero, // the registration returns 0
  fatal,        // the process ends with `text` on stderr
  silent,       // nothing is printed, nothing changes
  warns,        // `text` is printed on stderr
};

struct Row {
  const char *name;
  Site site;
  Point point;
  unsigned skip;     // calls at the point let through before the one that fails
  bool tick_running; // domain 0's tick thread runs before the call
  Outcome outcome;
  const char *text;
  bool tick_after; // whether domain 0's tick thread runs after a failed call
};

const int posix_error = EAGAIN;
#define SYS_ERROR(op) "Sys_error(\"" op ": Resource temporarily unavailable\")"

// clang-format off
const Row rows[] = {
  // Library initialization.
  {"InitTable", Site::initialize, Point::stat_calloc_noexc, 0, false, Outcome::fatal,
   "velk_thread_initialize: failed to allocate thread table", false},
  {"InitKey", Site::initialize, Point::pthread_key_create, 0, false, Outcome::fatal,
   "velk_thread_initialize: failed to create the current-thread key", false},
  {"InitMasterLockMutex", Site::initialize, Point::pthread_mutex_init, 0, false, Outcome::raises,
   SYS_ERROR("velk_thread_domain_initialize_hook"), false},
  {"InitMasterLockCond", Site::initialize, Point::pthread_cond_init, 0, false, Outcome::raises,
   SYS_ERROR("velk_thread_domain_initialize_hook"), false},
  {"InitMainRecord", Site::initialize, Point::stat_alloc, 0, false, Outcome::raises,
   "Out_of_memory", false},
  {"InitEventAlloc", Site::initialize, Point::stat_alloc_noexc, 0, false, Outcome::raises,
   "Out_of_memory", false},
  {"InitEventMutex", Site::initialize, Point::pthread_mutex_init, 1, false, Outcome::raises,
   SYS_ERROR("Thread.create"), false},
  {"InitEventCond", Site::initialize, Point::pthread_cond_init, 1, false, Outcome::raises,
   SYS_ERROR("Thread.create"), false},
  {"InitStatusBlock", Site::initialize, Point::alloc, 0, false, Outcome::raises,
   "Out_of_memory", false},
  // Thread creation. Without a tick thread the first fallible call is the tick thread's.
  {"NewTickArgs", Site::thread_new, Point::stat_alloc_noexc, 0, false, Outcome::fatal,
   "create_tick_thread: failed to allocate thread args", false},
  {"NewTickThread", Site::thread_new, Point::pthread_create, 0, false, Outcome::raises,
   SYS_ERROR("Thread.create"), false},
  {"NewRecordFirst", Site::thread_new, Point::stat_alloc_noexc, 1, false, Outcome::raises,
   "Out_of_memory", true},
  {"NewRecord", Site::thread_new, Point::stat_alloc_noexc, 0, true, Outcome::raises,
   "Out_of_memory", true},
  {"NewStack", Site::thread_new, Point::alloc_main_stack, 0, true, Outcome::raises,
   "Out_of_memory", true},
  {"NewMemprof", Site::thread_new, Point::memprof_new_thread, 0, true, Outcome::raises,
   "Out_of_memory", true},
  {"NewEventAlloc", Site::thread_new, Point::stat_alloc_noexc, 1, true, Outcome::raises,
   "Out_of_memory", true},
  {"NewEventMutex", Site::thread_new, Point::pthread_mutex_init, 0, true, Outcome::raises,
   SYS_ERROR("Thread.create"), true},
  {"NewEventCond", Site::thread_new, Point::pthread_cond_init, 0, true, Outcome::raises,
   SYS_ERROR("Thread.create"), true},
  {"NewStatusBlock", Site::thread_new, Point::alloc, 0, true, Outcome::raises, "Out_of_memory",
   true},
  {"NewOsThreadFirst", Site::thread_new, Point::pthread_create, 1, false, Outcome::raises,
   SYS_ERROR("Thread.create"), true},
  {"NewOsThread", Site::thread_new, Point::pthread_create, 0, true, Outcome::raises,
   SYS_ERROR("Thread.create"), true},
  // Registration of a native thread.
  {"RegisterTickArgs", Site::c_register, Point::stat_alloc_noexc, 0, false, Outcome::fatal,
   "create_tick_thread: failed to allocate thread args", false},
  {"RegisterTickThread", Site::c_register, Point::pthread_create, 0, false,
   Outcome::returns_zero, "", false},
  {"RegisterRecordFirst", Site::c_register, Point::stat_alloc_noexc, 1, false,
   Outcome::returns_zero, "", true},
  {"RegisterRecord", Site::c_register, Point::stat_alloc_noexc, 0, true, Outcome::returns_zero,
   "", true},
  {"RegisterStack", Site::c_register, Point::alloc_main_stack, 0, true, Outcome::returns_zero,
   "", true},
  {"RegisterMemprof", Site::c_register, Point::memprof_new_thread, 0, true,
   Outcome::returns_zero, "", true},
  {"RegisterEventAlloc", Site::c_register, Point::stat_alloc_noexc, 1, true,
   Outcome::returns_zero, "", true},
  {"RegisterEventMutex", Site::c_register, Point::pthread_mutex_init, 0, true,
   Outcome::returns_zero, "", true},
  {"RegisterEventCond", Site::c_register, Point::pthread_cond_init, 0, true,
   Outcome::returns_zero, "", true},
  {"RegisterStatusBlock", Site::c_register, Point::alloc, 0, true, Outcome::returns_zero, "",
   true},
  {"RegisterSignalStack", Site::c_register, Point::init_signal_stack, 0, true,
   Outcome::returns_zero, "", true},
  // A domain started after initialization, in a slot never used before.
  {"DomainMasterLockMutex", Site::domain_start, Point::pthread_mutex_init, 0, false,
   Outcome::raises, SYS_ERROR("velk_thread_domain_initialize_hook"), false},
  {"DomainMasterLockCond", Site::domain_start, Point::pthread_cond_init, 0, false,
   Outcome::raises, SYS_ERROR("velk_thread_domain_initialize_hook"), false},
  {"DomainMainRecord", Site::domain_start, Point::stat_alloc, 0, false, Outcome::raises,
   "Out_of_memory", false},
  {"DomainEventAlloc", Site::domain_start, Point::stat_alloc_noexc, 0, false, Outcome::raises,
   "Out_of_memory", false},
  {"DomainEventMutex", Site::domain_start, Point::pthread_mutex_init, 1, false, Outcome::raises,
   SYS_ERROR("Thread.create"), false},
  {"DomainEventCond", Site::domain_start, Point::pthread_cond_init, 1, false, Outcome::raises,
   SYS_ERROR("Thread.create"), false},
  {"DomainStatusBlock", Site::domain_start, Point::alloc, 0, false, Outcome::raises,
   "Out_of_memory", false},
  // The child of a fork: the runtime's domain lock is made free first (a word: nothing is
  // created), then the master lock is made anew.
  {"ForkMasterLockMutex", Site::fork_child, Point::pthread_mutex_init, 0, true, Outcome::fatal,
   "Unix.fork: failed to reinitialize master lock", false},
  {"ForkMasterLockCond", Site::fork_child, Point::pthread_cond_init, 0, true, Outcome::fatal,
   "Unix.fork: failed to reinitialize master lock", false},
  // Naming the calling thread.
  {"RenameQuiet", Site::rename, Point::prctl, 0, false, Outcome::silent, "", false},
  {"RenameWarns", Site::rename, Point::prctl, 0, false, Outcome::warns,
   "[velk] error while setting thread name: Invalid argument\n", false},
};
// clang-format on

bool is_posix(Point p) {
  return p >= Point::pthread_create;
}

velk_fault_point runtime_point(Point p) {
  switch (p) {
  case Point::stat_alloc:
    return VELK_FAULT_STAT_ALLOC;
  case Point::stat_alloc_noexc:
    return VELK_FAULT_STAT_ALLOC_NOEXC;
  case Point::stat_calloc_noexc:
    return VELK_FAULT_STAT_CALLOC_NOEXC;
  case Point::alloc_main_stack:
    return VELK_FAULT_ALLOC_MAIN_STACK;
  case Point::alloc:
    return VELK_FAULT_ALLOC;
  case Point::init_signal_stack:
    return VELK_FAULT_INIT_SIGNAL_STACK;
  default:
    return VELK_FAULT_MEMPROF_NEW_THREAD;
  }
}

PosixCall posix_call(Point p) {
  switch (p) {
  case Point::pthread_create:
    return PosixCall::pthread_create;
  case Point::pthread_mutex_init:
    return PosixCall::pthread_mutex_init;
  case Point::pthread_cond_init:
    return PosixCall::pthread_cond_init;
  case Point::pthread_key_create:
    return PosixCall::pthread_key_create;
  default:
    return PosixCall::prctl;
  }
}

unsigned hits(const Row &row) {
  return is_posix(row.point) ? posix_failures_hit(posix_call(row.point))
                             : velk_fault_hits(runtime_point(row.point));
}

void arm(const Row &row) {
  if (is_posix(row.point))
    arm_posix_failure(posix_call(row.point), row.point == Point::prctl ? EINVAL : posix_error,
                      row.skip, 1);
  else
    velk_fault_arm(runtime_point(row.point), row.skip, 1);
}

void disarm() {
  velk_fault_disarm_all();
  disarm_posix_failures();
}

struct Counts {
  intnat stat_blocks, stacks, signal_stacks, memprof_threads;
  bool operator==(const Counts &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Counts &c) {
  return os << "{stat_blocks " << c.stat_blocks << ", stacks " << c.stacks << ", signal_stacks "
            << c.signal_stacks << ", memprof_threads " << c.memprof_threads << "}";
}

// The live counts once every unreachable descriptor has been collected.
Counts settled_counts() {
  velk_gc_collect();
  struct velk_live_counts c;
  velk_live_counts(&c);
  return {c.stat_blocks, c.stacks, c.signal_stacks, c.memprof_threads};
}

// The live counts come back to `before`. A tick thread that has just been started frees its
// argument record only once it runs, so the count may take a moment to settle.
void expect_counts_back(const Counts &before, const char *where) {
  velk_gc_collect();
  velk::test::wait_until([&] {
    struct velk_live_counts c;
    velk_live_counts(&c);
    return Counts{c.stat_blocks, c.stacks, c.signal_stacks, c.memprof_threads} == before;
  });
  EXPECT_EQ(settled_counts(), before) << where << ": nothing leaked";
}

size_t ring_size(int dom) {
  velk_thread_t active = thread_table[dom].active_thread;
  if (active == nullptr)
    return 0;
  size_t n = 0;
  velk_thread_t th = active;
  do {
    ++n;
    th = th->next;
  } while (th != active);
  return n;
}

struct LockState {
  bool busy;
  uintnat waiters;
};
LockState lock_state(int dom) {
  st_masterlock *m = &thread_table[dom].thread_lock;
  pthread_mutex_lock(&m->lock);
  LockState s{m->busy, st_masterlock_waiters(m)};
  pthread_mutex_unlock(&m->lock);
  return s;
}

// An ordinary thread: made, run and joined.
void create_and_join(const char *where) {
  static std::atomic<int> ran{0};
  int before = ran.load();
  value descr = velk_thread_new(velk::closure([](value) {
    ran.fetch_add(1);
    return Val_unit;
  }));
  velk::Root root(descr);
  velk_thread_join(descr);
  EXPECT_EQ(ran.load(), before + 1) << where << ": the thread ran";
  EXPECT_EQ(ring_size(0), 1u) << where << ": the joined thread left the ring";
}

// Domain 0 holds its main thread alone, which holds the master lock with nobody waiting.
void expect_domain0_alone(const char *where) {
  EXPECT_EQ(ring_size(0), 1u) << where;
  EXPECT_TRUE(velk_thread_ring_is_consistent(0)) << where;
  EXPECT_EQ(thread_table[0].active_thread, st_tls_get(velk_thread_key)) << where;
  LockState s = lock_state(0);
  EXPECT_TRUE(s.busy) << where << ": the main thread holds the master lock";
  EXPECT_EQ(s.waiters, 0u) << where;
}

void initialize() {
  velk_thread_initialize(Val_unit);
  ASSERT_TRUE(threads_initialized.load());
}

// ---- The fork child --------------------------------------------------------------------------

const Row *fork_row = nullptr;
void failing_atfork_hook() {
  arm(*fork_row);
  velk_thread_reinitialize();
  disarm();
}

class FaultMatrix : public ::testing::TestWithParam<Row> {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    velk::test::start_runtime();
  }
  void TearDown() override { disarm(); }

  void run_initialize(const Row &row);
  void run_thread_new(const Row &row);
  void run_register(const Row &row);
  void run_domain_start(const Row &row);
  void run_fork_child(const Row &row);
  void run_rename(const Row &row);
};

void FaultMatrix::run_initialize(const Row &row) {
  if (row.outcome == Outcome::fatal) {
    EXPECT_DEATH(
        {
          arm(row);
          velk_thread_initialize(Val_unit);
        },
        row.text);
    return;
  }
  Hooks hooks = Hooks::now();
  Counts before = settled_counts();
  unsigned h = hits(row);
  std::string raised = velk::test::raised_text([&] {
    arm(row);
    velk_thread_initialize(Val_unit);
  });
  disarm();
  EXPECT_EQ(hits(row) - h, 1u) << "the fault was taken";
  EXPECT_EQ(raised, row.text);
  EXPECT_FALSE(threads_initialized.load()) << "the library is still not initialized";
  EXPECT_EQ(thread_table, nullptr) << "the table is given back";
  EXPECT_TRUE(Hooks::now() == hooks) << "no hook was installed";
  expect_counts_back(before, "after the failure");
  // The next ordinary call starts over and works.
  initialize();
  expect_domain0_alone("after a second initialization");
  EXPECT_EQ(velk::test::thread_id_of(velk_thread_self(Val_unit)) >= 0, true);
  create_and_join("after a failed initialization");
}

// Starts domain 0's tick thread with an ordinary creation, and waits until the new tick thread
// has freed its argument record (its first action), so that the counts are settled.
void start_tick_thread() {
  Counts base = settled_counts();
  create_and_join("starting the tick thread");
  expect_counts_back(base, "the tick thread has started");
}

void FaultMatrix::run_thread_new(const Row &row) {
  initialize();
  if (row.tick_running)
    start_tick_thread();
  ASSERT_EQ(thread_table[0].tick_thread_running, row.tick_running ? 1 : 0);
  value clos = velk::closure([](value) { return Val_unit; });
  velk::Root root(clos);
  if (row.outcome == Outcome::fatal) {
    EXPECT_DEATH(
        {
          arm(row);
          velk_thread_new(clos);
        },
        row.text);
    return;
  }
  Counts before = settled_counts();
  sigset_t mask_before, mask_after;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  unsigned h = hits(row);
  intnat next_id = (intnat)thread_next_id.load();
  std::string raised = velk::test::raised_text([&] {
    arm(row);
    velk_thread_new(clos);
  });
  disarm();
  EXPECT_EQ(hits(row) - h, 1u) << "the fault was taken";
  EXPECT_EQ(raised, row.text);
  expect_domain0_alone("after a failed creation: nothing linked, the lock still held");
  EXPECT_EQ(thread_table[0].tick_thread_running, row.tick_after ? 1 : 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  for (int sig = 1; sig < NSIG; ++sig)
    EXPECT_EQ(sigismember(&mask_before, sig), sigismember(&mask_after, sig))
        << "the caller's signal mask is as it was (signal " << sig << ")";
  // Ids are drawn after the event is made: a failure before the descriptor draws none, one
  // after it draws exactly one.
  EXPECT_LE((intnat)thread_next_id.load(), next_id + 1);
  expect_counts_back(before, "after the failure");
  create_and_join("the next ordinary creation");
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
}

void FaultMatrix::run_register(const Row &row) {
  initialize();
  if (row.tick_running)
    start_tick_thread();
  ASSERT_EQ(thread_table[0].tick_thread_running, row.tick_running ? 1 : 0);
  if (row.outcome == Outcome::fatal) {
    EXPECT_DEATH(
        {
          velk::Blocking section;
          std::thread t([&row] {
            arm(row);
            velk_c_thread_register();
          });
          t.join();
        },
        row.text);
    return;
  }
  Counts before = settled_counts();
  unsigned h = hits(row);
  struct Seen {
    int result = -1;
    bool key_null = false;
    LockState lock{};
    int again = -1, unregistered = -1;
  } seen;
  {
    // Registration needs domain 0's master lock, which the main thread gives up here.
    velk::Blocking section;
    std::thread t([&row, &seen] {
      arm(row);
      seen.result = velk_c_thread_register();
      disarm();
      seen.key_null = st_tls_get(velk_thread_key) == nullptr;
      seen.lock = lock_state(0);
      // The same thread registers ordinarily afterwards.
      seen.again = velk_c_thread_register();
      if (seen.again == 1)
        seen.unregistered = velk_c_thread_unregister();
    });
    t.join();
  }
  EXPECT_EQ(hits(row) - h, 1u) << "the fault was taken";
  EXPECT_EQ(seen.result, 0) << "a failed registration returns 0";
  EXPECT_TRUE(seen.key_null) << "and leaves the thread without a record";
  EXPECT_FALSE(seen.lock.busy) << "and releases domain 0's master lock";
  EXPECT_EQ(seen.lock.waiters, 0u);
  EXPECT_EQ(seen.again, 1) << "the next ordinary registration works";
  EXPECT_EQ(seen.unregistered, 1);
  expect_domain0_alone("after the registrations");
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
  expect_counts_back(before, "after the failure");
  create_and_join("a creation after the registrations");
}

void FaultMatrix::run_domain_start(const Row &row) {
  initialize();
  Counts before = settled_counts();
  static std::atomic<bool> failed_domain_ran{false};
  value body = velk::closure([](value) {
    failed_domain_ran = true;
    return Val_unit;
  });
  velk::Root body_root(body);
  static velk_domain_handle *h = nullptr;
  value join = velk::closure([](value) {
    velk_domain_join(h);
    return Val_unit;
  });
  velk::Root join_root(join);
  // Through the runtime's own start of a domain: nothing between the spawn and the domain's
  // initialize hook reaches the armed point (the closures are made before).
  const unsigned hits_before = hits(row);
  arm(row);
  h = velk_domain_spawn(body);
  int id = velk_domain_handle_id(h);
  std::string raised = velk::test::exception_result_text(velk_callback_exn(join, Val_unit));
  disarm();
  EXPECT_EQ(hits(row) - hits_before, 1u) << "the fault was taken";
  EXPECT_EQ(raised, row.text) << "the join reports what ended the domain's start";
  EXPECT_FALSE(failed_domain_ran.load()) << "a domain that could not start does not run";
  EXPECT_EQ(thread_table[id].active_thread, nullptr) << "no record was made active";
  bool lock_fault = row.skip == 0 && (row.point == Point::pthread_mutex_init ||
                                      row.point == Point::pthread_cond_init);
  EXPECT_EQ(thread_table[id].thread_lock.init, !lock_fault)
      << "a master lock that could not be made is not marked created";
  expect_counts_back(before, "after the failure");
  // The next domain gets the same slot and works: its master lock is made (or reused), and it
  // runs a thread of its own.
  static std::atomic<int> domain_ran{0};
  h = velk_domain_spawn(velk::closure([](value) {
    create_and_join("in the next domain");
    domain_ran.fetch_add(1);
    return Val_unit;
  }));
  EXPECT_EQ(velk_domain_handle_id(h), id);
  velk_domain_join(h);
  EXPECT_EQ(domain_ran.load(), 1);
  EXPECT_EQ(thread_table[id].active_thread, nullptr);
  EXPECT_TRUE(thread_table[id].thread_lock.init);
  expect_counts_back(before, "after the next domain");
  expect_domain0_alone("after the domains");
}

void FaultMatrix::run_fork_child(const Row &row) {
  initialize();
  if (row.tick_running)
    create_and_join("starting the tick thread");
  fork_row = &row;
  // The death-test process forks; its child dies in the at-fork hook, and the death-test
  // process reports how.
  EXPECT_EXIT(
      {
        velk_atfork_hook = failing_atfork_hook;
        pid_t pid = velk_fork();
        if (pid == 0)
          _exit(0); // reached only if the hook did not end the child
        int status = 0;
        waitpid(pid, &status, 0);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 42 : 1);
      },
      ::testing::ExitedWithCode(42), row.text);
  // The same fork without the fault: the child goes on.
  pid_t pid = velk_fork();
  if (pid == 0) {
    bool ok = ring_size(0) == 1 && lock_state(0).busy && lock_state(0).waiters == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  {
    velk::Blocking section;
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an ordinary fork works";
}

void FaultMatrix::run_rename(const Row &row) {
  initialize();
  velk_set_runtime_warnings(row.outcome == Outcome::warns ? 1 : 0);
  char name_before[32] = {};
  prctl(PR_GET_NAME, name_before);
  unsigned h = hits(row);
  ::testing::internal::CaptureStderr();
  arm(row);
  value result = velk_set_current_thread_name(velk_copy_string("fault-matrix"));
  disarm();
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hits(row) - h, 1u) << "the fault was taken";
  EXPECT_EQ(result, Val_unit);
  EXPECT_EQ(printed, row.text);
  char name_after[32] = {};
  prctl(PR_GET_NAME, name_after);
  EXPECT_STREQ(name_after, name_before) << "a refused rename changes nothing";
  velk_set_current_thread_name(velk_copy_string("renamed"));
  prctl(PR_GET_NAME, name_after);
  EXPECT_STREQ(name_after, "renamed") << "the next ordinary rename works";
  expect_domain0_alone("after the renames");
}

TEST_P(FaultMatrix, GivesItsOutcomeAndLeavesNothingBehind) {
  const Row &row = GetParam();
  SCOPED_TRACE(std::string("row ") + row.name);
  switch (row.site) {
  case Site::initialize:
    run_initialize(row);
    break;
  case Site::thread_new:
    run_thread_new(row);
    break;
  case Site::c_register:
    run_register(row);
    break;
  case Site::domain_start:
    run_domain_start(row);
    break;
  case Site::fork_child:
    run_fork_child(row);
    break;
  case Site::rename:
    run_rename(row);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFailurePoint, FaultMatrix, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

// SPDX-License-Identifier: MIT
// The conformance kit's shared header: the table of cases, the checks, and the helpers the
// cases share (the library's entry points, steps, events, threads, witnesses, collections,
// captures).
//
// The kit uses the runtime only through <velk/runtime.h>, <velk/threads.h>, <velk/values.h> and
// <velk/roots.h>, and the host through <velk/host_adapter.h>, so that it builds against any host
// that provides them. Each case runs in a process of its own (the runtime is process-wide);
// its state is file-level in its own unit, fresh in every process: atomics or an event's mutex
// where threads meet outside the master lock, plain where only the holder of the domain's master
// lock touches it (whose hand-overs order the accesses). A failed check ends the
// case's process at once with its message, from whatever thread it is on, so that a failure
// never turns into a hang; the driver's time limit catches a hang that no check sees, and the
// steps (step()) tell it where each thread of the case was.
#ifndef VELK_CONFORMANCE_KIT_HPP
#define VELK_CONFORMANCE_KIT_HPP

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <velk/host_adapter.h>
#include <velk/roots.h>
#include <velk/runtime.h>
#include <velk/threads.h>

namespace kit {

// What a case needs of the host beyond the interface; a host that lacks one skips the case.
enum Need : unsigned {
  needs_nothing = 0,
  needs_domains = 1u << 0,         // a second domain
  needs_fork = 1u << 1,            // velk_fork
  needs_backup_thread = 1u << 2,   // interrupts served while the domain is outside managed code
  needs_resource_counts = 1u << 3, // velk_host_count_resources
  needs_signals = 1u << 4,         // velk_host_install_signal_handler
  needs_channels = 1u << 5,        // velk_host_open_channel
};

// The points of the host contract beyond the interface (docs/conformance.md, "What a host must
// provide beyond the interface"), by number.
enum Point : int {
  raise_keeps_its_exception = 1,
  callback_keeps_its_closure = 2,
  allocation_keeps_its_arguments = 3,
  no_managed_code_in_an_allocation = 4,
  other_threads_run_in_a_safepoint = 5,
  last_exception_is_a_root = 6,
  foreign_threads_work = 7,
  fork_child_takes_back_what_was_lost = 8,
  finalize_once_after_death = 9,
  blocks_are_aligned = 10,
  domain_lock_excludes_and_wakes = 11,
};
constexpr int point_count = 11;
// "host contract point N (its words)".
std::string point(int n);
// The words of point N alone.
const char *point_words(int n);

struct Case {
  std::string name;   // group.what-it-shows
  std::string checks; // the part of the host contract that a failure points at
  unsigned needs;
  // False for the cases about an uninitialized library: they initialize it themselves, if at all.
  bool initialize;
  std::function<void()> body;   // runs on domain 0's thread, under velk_callback_exn
  std::vector<int> points = {}; // the points beyond the interface that it checks (Point)
  // Runs a second time under the host's stress mode, when the host has one (the roots and
  // allocation cases).
  bool stressed = false;
  // Set in the case's environment before the host starts (and so before the library reads it).
  std::vector<std::pair<std::string, std::string>> environment = {};
  // Not empty: the case passes when its process ends in failure with this text in its output
  // (the library refuses something by ending the process).
  std::string dies_with = "";
};
using Cases = std::vector<Case>;

// Each unit of cases adds its own, in the order the kit runs and lists them (driver.cpp).
void add_collection_cases(Cases &cases);
void add_handover_cases(Cases &cases);
void add_roots_cases(Cases &cases);
void add_contract_cases(Cases &cases);
void add_lock_cases(Cases &cases);
void add_lifecycle_cases(Cases &cases);
void add_tick_cases(Cases &cases);
void add_native_cases(Cases &cases);
void add_domain_cases(Cases &cases);
void add_fork_cases(Cases &cases);
void add_report_cases(Cases &cases);
void add_signal_cases(Cases &cases);
void add_misuse_cases(Cases &cases);
void add_event_cases(Cases &cases);

// ---- The case's process --------------------------------------------------------------------

// The host as its adapter describes it.
const velk_host_info &host();

// The threads library's entry points, found in the loaded library by name.
struct Library {
  velk_primitive initialize;
  velk_primitive self;
  velk_primitive id;
  velk_primitive thread_new;
  velk_primitive join;
  velk_primitive yield;
  velk_primitive cleanup;
  velk_primitive uncaught_exception;
  velk_primitive set_current_thread_name;
  int (*c_register)(void);
  int (*c_unregister)(void);
};
const Library &lib();
// velk_thread_initialize, for the cases that start uninitialized.
void initialize();

// Set up by the driver in the case's process. `steps_fd`: where the steps go (-1: nowhere).
void start_case_process(const velk_host_info &info, const char *threads_library,
                        std::chrono::milliseconds wait_limit, int steps_fd, bool stressed);
bool library_initialized();
// Whether this run of the case is under the host's stress mode.
bool under_stress();

// How long any one wait of a case may last before the case fails.
std::chrono::milliseconds wait_limit();

// ---- Steps ---------------------------------------------------------------------------------

// What the calling thread does now, in a few words ("the holder waits in a blocking section
// while domain 0 collects"). The driver prints each thread's last step when the case fails,
// crashes or runs out of time; they live in memory it shares with the case's process (and the
// children it forks), so that they outlast a crash.
void step(const std::string &what);

// Everything the steps board holds: up to this many threads, each with its last step.
struct StepSlot {
  std::atomic<pid_t> tid;
  std::atomic<unsigned> order; // when its thread recorded its first step, from 1
  std::atomic<unsigned> seq;   // when it recorded its last one
  char text[240];
};
struct StepBoard {
  std::atomic<unsigned> clock;
  std::atomic<unsigned> threads;
  StepSlot slots[15];
};

// ---- Checks --------------------------------------------------------------------------------

// Prints "file:line: what" on stderr and ends the process with status 1.
[[noreturn]] void fail(const char *file, int line, const std::string &what);
#define KIT_FAIL(what) ::kit::fail(__FILE__, __LINE__, (what))
#define KIT_CHECK(condition, what)                                                                 \
  do {                                                                                             \
    if (!(condition))                                                                              \
      KIT_FAIL(what);                                                                              \
  } while (0)

// ---- Waiting without sleeping --------------------------------------------------------------

// A one-shot event. wait() is for a thread outside managed code; a thread that runs managed
// code waits with wait_blocking(), inside a blocking section. Both fail the case after the wait
// limit, naming `what` they waited for.
class Event {
public:
  void set();
  bool is_set();
  void wait(const char *what);
  void wait_blocking(const char *what);

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Runs `step` (a yield, a safepoint) until `done` holds; fails after the wait limit.
void repeat_until(const std::function<bool()> &done, const std::function<void()> &step,
                  const char *what);
// The same with a limit of its own, for waits whose bound is part of what a case checks.
void repeat_until_within(std::chrono::milliseconds limit, const std::function<bool()> &done,
                         const std::function<void()> &step, const std::string &what);

// Waits (outside managed code, with sched_yield) until the OS thread `tid` sleeps in the kernel:
// once a thread has said it is about to take a lock, its sleeping means it waits for that lock.
void wait_until_asleep(pid_t tid, const char *what);

// ---- Threads ---------------------------------------------------------------------------------

// A closure that calls `body(arg)` (which must root `arg` itself across allocations).
value thread_closure(void (*body)(value arg), value arg);
// velk_thread_new of thread_closure(body, arg): the new thread's descriptor.
value spawn(void (*body)(value arg), value arg = Val_unit);
void join(value descriptor);
intnat id_of(value descriptor);
// A closure whose code is `code` and whose one environment field is `env`.
value closure_of(velk_closure_code code, value env = Val_unit);
// Runs `body(arg)` on a new thread of managed code and joins it.
void run_on_a_thread(void (*body)(value arg), value arg = Val_unit);

// A plain OS thread, which the runtime did not create, running `fn(arg)`.
pthread_t start_native(void *(*fn)(void *), void *arg = nullptr);
// Waits for it to end; called by a thread that runs managed code, so inside a blocking section.
void join_native_blocking(pthread_t thread);

// Asks domain 0 for an interrupt as its tick thread does (the request word, then
// velk_interrupt_self): the library's hook runs at the running thread's next safepoint.
void request_interrupt();

// ---- Values ----------------------------------------------------------------------------------

// A witness: a block of three fields (n, a string that names n, a sentinel). The sentinel is a
// custom block whose finalizer records its death, so check_witness tells a witness that the
// collector reclaimed (finalized) from a live one whatever the host does with freed memory
// (poisons, reuses or keeps it), and a witness moved without its root updated, or overwritten,
// by its content. 0 <= n < 1000000.
value make_witness(intnat n);
void check_witness(value v, intnat n, const std::string &held_by);
// Whether the latest witness made with `n` was reclaimed (its sentinel finalized).
bool witness_reclaimed(intnat n);
// "0x..." of a word.
std::string hex(uintnat word);
// On a moving collector, the block at `before` must have moved to `now` at the collection (after
// one collection; not checked under the stress mode, after which it may be back where it was).
void check_followed(value now, uintnat before, const std::string &held_by);
// Every block's address has its two low bits clear (host contract point 10).
void check_aligned(value v, const std::string &what);

// A full collection through the adapter, checked: it must have collected (a custom block made
// unreachable just before is finalized by it) and finalized nothing twice. Any thread that
// runs managed code in domain 0.
void collect();

// ---- A collection inside a safepoint ----------------------------------------------------------

// Another thread of domain 0, the safepoint collector (one per case), that waits in a blocking
// section until it is sent for; then it waits for the master lock, and when a safepoint of the
// running thread hands it the domain, runs `work` (which collects) and goes back to waiting. So
// a case makes other threads run and collect inside one operation of its own (an allocation, a
// velk_poll), without a tick and without the stress mode.
void start_safepoint_collector(void (*work)(void));
// Runs `operation` (which must reach a safepoint of its own before it does what the case
// checks) on the calling thread, which runs managed code in domain 0, until `work` ran inside
// it; `what` names the operation. Every run but the last was one in which the safepoint did not
// hand the domain over (a tick took the request first).
void run_with_a_collection_inside(const std::function<void()> &operation, const char *what);
// Ends the collector's thread and joins it.
void finish_safepoint_collector();

// ---- Exceptions ------------------------------------------------------------------------------

// velk_format_exception's text of `exn`.
std::string exception_text(value exn);
// Calls `fn(arg)` under velk_callback_exn: the text of what it raised, or "" when it returned.
std::string raised_text(value (*fn)(value), value arg);
// The same for `closure` applied to `arg`, with no allocation (no safepoint) before the call.
std::string raised_by(value closure, value arg);
// Checks that `text` names the failure `message` (the host decides how its texts read).
void check_raised(const std::string &text, const std::string &message, const std::string &call);

// ---- The process -----------------------------------------------------------------------------

// The calling OS thread's id.
pid_t current_tid();
// The OS threads of this process.
int os_thread_count();
// Whether the system still lists the OS thread `tid` in this process.
bool os_thread_alive(pid_t tid);
// The name the system shows for the calling OS thread.
std::string os_thread_name();
// "exited with status N" / "killed by signal N (NAME)" for a wait status.
std::string wait_status_text(int status);

// Everything written on stderr (by any thread) from construction to take().
class StderrCapture {
public:
  StderrCapture();
  ~StderrCapture();
  std::string take();

private:
  int saved_ = -1;
  int file_ = -1;
};

// The kit was built with ThreadSanitizer, which ends a forked child of a process of several
// threads at the child's first new thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
#else
constexpr bool under_thread_sanitizer = false;
#endif

} // namespace kit

#endif

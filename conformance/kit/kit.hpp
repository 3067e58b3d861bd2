// SPDX-License-Identifier: MIT
// The conformance kit's shared header: the table of cases, the checks, and the helpers the
// cases share (the library's entry points, events, threads, witnesses, captures).
//
// The kit uses the runtime only through <velk/runtime.h>, <velk/threads.h>, <velk/values.h> and
// <velk/roots.h>, and the host through <velk/host_adapter.h>, so that it builds against any host
// that provides them. Each case runs in a process of its own (the runtime is process-wide);
// its state is file-level in its own unit, fresh in every process: atomics or an event's mutex
// where threads meet outside the master lock, plain where only the holder of the domain's master
// lock touches it (whose hand-overs order the accesses). A failed check ends the
// case's process at once with its message, from whatever thread it is on, so that a failure
// never turns into a hang; the driver's time limit catches a hang that no check sees.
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
};

struct Case {
  std::string name;   // group.what-it-shows
  std::string checks; // the part of the host contract that a failure points at
  unsigned needs;
  // False for the cases about an uninitialized library: they initialize it themselves, if at all.
  bool initialize;
  std::function<void()> body; // runs on domain 0's thread, under velk_callback_exn
};
using Cases = std::vector<Case>;

// Each unit of cases adds its own, in the order the kit runs and lists them.
void add_collection_cases(Cases &cases);
void add_handover_cases(Cases &cases);
void add_roots_cases(Cases &cases);
void add_lifecycle_cases(Cases &cases);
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

// Set up by the driver in the case's process.
void start_case_process(const velk_host_info &info, const char *threads_library,
                        std::chrono::milliseconds wait_limit);
bool library_initialized();

// How long any one wait of a case may last before the case fails.
std::chrono::milliseconds wait_limit();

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

// ---- Values ----------------------------------------------------------------------------------

// A block of three fields (n, a string that names n, a block holding -n) that check_witness
// recognises: a block the collector freed, moved without updating the root, or overwrote is not.
value make_witness(intnat n);
void check_witness(value v, intnat n, const std::string &held_by);
// On a moving collector, the block at `before` must have moved to `now` at the collection.
void check_followed(value now, uintnat before, const std::string &held_by);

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

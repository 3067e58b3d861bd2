// SPDX-License-Identifier: MIT
// Helpers for the tests of reports, thread names, domain stop, native threads and fork:
// capturing what is written on stderr, a value slot kept alive by a global root, and reading
// the name the system shows for an OS thread.
#ifndef VELK_TEST_LIFECYCLE2_SUPPORT_HPP
#define VELK_TEST_LIFECYCLE2_SUPPORT_HPP

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include <velk/runtime.h>
#include <velk/testing.h>

namespace velk::test {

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

// Sends file descriptor 2 into a temporary file from construction until take() (or the
// destructor), so that everything written on stderr meanwhile, by any thread, can be read back.
// One capture at a time per process.
class StderrCapture {
public:
  StderrCapture();
  ~StderrCapture();
  // Ends the capture (if not ended yet) and returns what was written.
  std::string take();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
  std::string text_;
};

// A value slot registered as a generational global root: a managed value that any thread of any
// domain may read while holding its domain. Created and destroyed by a thread that holds a
// domain; set() likewise.
class GlobalSlot {
public:
  GlobalSlot();
  ~GlobalSlot();
  void set(value v);
  value get() const { return v_; }
  GlobalSlot(const GlobalSlot &) = delete;
  GlobalSlot &operator=(const GlobalSlot &) = delete;

private:
  value v_ = Val_unit;
};

// What a forked child's wait status says: its exit status, by its name in `check_names` when it
// has one there (a child reports its first failed check by its index), or the signal that ended
// it (SIGALRM: the child's watchdog, a deadlock).
std::string child_status_text(int status, const char *const *check_names = nullptr,
                              size_t check_count = 0);
template <size_t N> std::string child_status_text(int status, const char *const (&check_names)[N]) {
  return child_status_text(status, check_names, N);
}

// The runtime's counters of live resources (velk_live_counts) as one comparable text.
std::string live_counts_text();

// Waits until every other thread of the process is asleep (state S in /proc/self/task/*/stat),
// so that none is in the middle of starting, ending or allocating; false after `timeout_ms`.
// Before a fork: a sanitizer's allocator that is not locked across fork() would keep, in the
// child, a lock that another thread held at that moment.
bool wait_until_other_threads_sleep(int timeout_ms = 20000);

// The calling OS thread's kernel id.
pid_t current_tid();
// The name the system shows for thread `tid` of this process (/proc/self/task/<tid>/comm),
// without the final newline.
std::string thread_comm(pid_t tid);

// The index of the next event of `kind` from recorder thread `thread` at or after `from`, waited
// for inside a blocking section for `timeout_ms`; fails the test (and returns the timeout
// marker) if none comes.
size_t next_event(size_t from, velk_event_kind kind, int thread, int timeout_ms = 20000);

} // namespace velk::test

#endif

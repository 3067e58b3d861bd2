// SPDX-License-Identifier: MIT
// Helpers for the tests of thread creation, join, ticks and yields: threads of managed code
// from C++ callables, several values held as local roots at once, the recorder's events, live
// resources of the runtime, and the signal masks of OS threads as the kernel reports them.
#ifndef VELK_TEST_LIFECYCLE_SUPPORT_HPP
#define VELK_TEST_LIFECYCLE_SUPPORT_HPP

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velk_test.hpp"

namespace velk::test::lifecycle {

// Starts a thread of managed code that runs `body` and returns its descriptor (not rooted).
template <class F> value spawn(F body) {
  value clos = velk::closure([body = std::move(body)](value) mutable {
    body();
    return Val_unit;
  });
  return lib().thread_new(clos);
}

// N value slots that are local roots for the guard's scope, all unit at first. Nests with
// velk::Root like any other guard (LIFO).
template <size_t N> class Roots {
public:
  Roots() {
    for (value &v : slots_)
      v = Val_unit;
    block_.next = velk_state->local_roots;
    block_.ntables = 1;
    block_.nitems = static_cast<intnat>(N);
    block_.tables[0] = slots_;
    velk_state->local_roots = &block_;
  }
  ~Roots() { velk_state->local_roots = block_.next; }
  Roots(const Roots &) = delete;
  Roots &operator=(const Roots &) = delete;
  value &operator[](size_t i) { return slots_[i]; }

private:
  value slots_[N];
  velk__roots_block block_{};
};

// The text of a string value.
inline std::string text_of(value s) {
  return std::string(String_val(s), velk_string_length(s));
}

// Live resources that a thread of managed code owns while its record exists.
struct ThreadResources {
  intnat stacks;
  intnat signal_stacks;
  intnat memprof_threads;
  bool operator==(const ThreadResources &) const = default;
};
inline ThreadResources thread_resources() {
  struct velk_live_counts counts;
  velk_live_counts(&counts);
  return {counts.stacks, counts.signal_stacks, counts.memprof_threads};
}
inline std::ostream &operator<<(std::ostream &os, const ThreadResources &r) {
  return os << "{stacks " << r.stacks << ", signal stacks " << r.signal_stacks
            << ", memprof threads " << r.memprof_threads << "}";
}
inline intnat stat_blocks() {
  struct velk_live_counts counts;
  velk_live_counts(&counts);
  return counts.stat_blocks;
}

// Every event recorded from index `from` on.
inline std::vector<velk_event> recorded(size_t from = 0) {
  std::vector<velk_event> events(velk_recorder_count() + 64);
  events.resize(velk_recorder_events(from, events.data(), events.size()));
  return events;
}
// How many of `events` are of `kind` and from recorder thread `thread` (-1: any).
inline size_t count_of(const std::vector<velk_event> &events, velk_event_kind kind,
                       int thread = -1) {
  size_t n = 0;
  for (const velk_event &ev : events)
    if (ev.kind == kind && (thread < 0 || ev.thread == thread))
      ++n;
  return n;
}

// The kernel's thread id of a POSIX thread of this process: Linux encodes it in the thread's
// CPU-time clock id as ((~tid) << 3) | 6. Returns -1 if the clock id is not of that form.
inline pid_t kernel_tid_of(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0 || (clock & 7) != 6)
    return -1;
  return static_cast<pid_t>(~(clock >> 3));
}

// The blocked-signal mask of a thread of this process as the kernel reports it (bit n - 1 for
// signal n), or false if it cannot be read.
inline bool kernel_blocked_mask(pid_t tid, uint64_t *mask) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned long long bits;
    if (sscanf(line, "SigBlk: %llx", &bits) == 1) {
      *mask = bits;
      found = true;
    }
  }
  fclose(f);
  return found;
}

// The mask that blocking every signal gives: every signal that sigfillset includes, but
// SIGKILL and SIGSTOP, which the kernel never blocks.
inline uint64_t all_blockable_signals() {
  sigset_t all;
  sigfillset(&all);
  uint64_t mask = 0;
  for (int signo = 1; signo <= 64; ++signo)
    if (signo != SIGKILL && signo != SIGSTOP && sigismember(&all, signo) == 1)
      mask |= uint64_t{1} << (signo - 1);
  return mask;
}

// The calling thread's signal mask.
inline sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}
inline bool same_mask(const sigset_t &a, const sigset_t &b) {
  for (int signo = 1; signo <= 64; ++signo)
    if (sigismember(&a, signo) != sigismember(&b, signo))
      return false;
  return true;
}

// Distinctive runtime state of the calling thread, made on construction and undone on
// destruction: two values on its managed stack (an integer and a string), a string held as a
// local root, an integer and a string in its registers. check() says what is no longer as it
// was, or "" when everything is; strings are compared by their text, since collections move
// them.
class OwnState {
public:
  explicit OwnState(int tag) : tag_(tag), root_(Val_unit), guard_(root_) {
    root_ = velk_copy_string(("root-" + std::to_string(tag)).c_str());
    velk_stack_push(Val_long(1000 + tag));
    velk_stack_push(velk_copy_string(("stack-" + std::to_string(tag)).c_str()));
    velk_reg_set(0, Val_long(2000 + tag));
    velk_reg_set(1, velk_copy_string(("reg-" + std::to_string(tag)).c_str()));
    depth_ = velk_stack_depth();
    handlers_ = velk_handler_depth();
    callbacks_ = velk_callback_depth();
  }
  ~OwnState() {
    velk_stack_pop();
    velk_stack_pop();
  }
  OwnState(const OwnState &) = delete;
  OwnState &operator=(const OwnState &) = delete;

  std::string check() const {
    std::string wrong;
    auto expect_text = [&](const char *what, value v, const std::string &text) {
      if (!Is_block(v) || Tag_val(v) != String_tag)
        wrong += std::string(what) + " is not a string; ";
      else if (text_of(v) != text)
        wrong += std::string(what) + " is \"" + text_of(v) + "\", not \"" + text + "\"; ";
    };
    const std::string t = std::to_string(tag_);
    if (velk_stack_depth() != depth_) {
      wrong += "stack depth " + std::to_string(velk_stack_depth()) + " instead of " +
               std::to_string(depth_) + "; ";
    } else {
      expect_text("stack top", velk_stack_peek(0), "stack-" + t);
      if (velk_stack_peek(1) != Val_long(1000 + tag_))
        wrong += "second stack value changed; ";
    }
    expect_text("local root", root_, "root-" + t);
    if (velk_reg_get(0) != Val_long(2000 + tag_))
      wrong += "register 0 changed; ";
    expect_text("register 1", velk_reg_get(1), "reg-" + t);
    if (velk_handler_depth() != handlers_)
      wrong += "handler depth " + std::to_string(velk_handler_depth()) + " instead of " +
               std::to_string(handlers_) + "; ";
    if (velk_callback_depth() != callbacks_)
      wrong += "callback depth changed; ";
    return wrong;
  }

private:
  int tag_;
  value root_;
  velk::Root guard_;
  uintnat depth_ = 0;
  uintnat handlers_ = 0;
  uintnat callbacks_ = 0;
};

// A deadline for loops that wait on another thread's progress.
class Deadline {
public:
  explicit Deadline(std::chrono::milliseconds d = std::chrono::seconds(20))
      : end_(std::chrono::steady_clock::now() + d) {}
  bool passed() const { return std::chrono::steady_clock::now() > end_; }

private:
  std::chrono::steady_clock::time_point end_;
};

} // namespace velk::test::lifecycle

#endif

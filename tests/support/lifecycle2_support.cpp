// SPDX-License-Identifier: MIT
#include "lifecycle2_support.hpp"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <velk/cxx.hpp>
#include <velk/testing.h>

namespace velk::test {

// Sends descriptor 2 into a temporary file and reads it back, keeps a value reachable through a
// registered root, and turns wait statuses and resource counters into text for test messages.
// Questions about threads are answered from /proc/self/task, where current_tid() tells the caller
// apart from the others. A capture lasts from the constructor to take(), which the destructor also
// calls. The two waiting helpers give up after the caller's timeout.
StderrCapture::StderrCapture() {
  char path[] = "/tmp/velk-stderr-XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0)
    abort();
  // The open descriptor keeps the file usable without its name, so nothing stays in /tmp even if
  // the process dies.
  unlink(path);
  fflush(stderr);
  saved_fd_ = dup(2);
  dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() {
  take();
}

std::string StderrCapture::take() {
  // -1 marks a finished capture: the destructor's call after an explicit take() stops here and
  // closes nothing twice.
  if (saved_fd_ < 0)
    return text_;
  // Must come before descriptor 2 is restored, or text still buffered would miss the file.
  fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  saved_fd_ = -1;
  lseek(file_fd_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(file_fd_, buf, sizeof buf)) > 0)
    text_.append(buf, static_cast<size_t>(n));
  close(file_fd_);
  file_fd_ = -1;
  return text_;
}

GlobalSlot::GlobalSlot() {
  velk_register_generational_global_root(&v_);
}

GlobalSlot::~GlobalSlot() {
  velk_remove_generational_global_root(&v_);
}

void GlobalSlot::set(value v) {
  // The runtime has to learn of the new value to keep its generational root up to date, so v_ is
  // not assigned directly.
  velk_modify_generational_global_root(&v_, v);
}

std::string child_status_text(int status, const char *const *check_names, size_t check_count) {
  if (WIFEXITED(status)) {
    size_t code = static_cast<size_t>(WEXITSTATUS(status));
    // With three names, exit code 2 gives check_names[2] and 3 gives "exit status 3"; with a count
    // of 0 the table is not read.
    return code < check_count ? check_names[code] : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (WTERMSIG(status) == SIGALRM ? " (watchdog: deadlock in the child)" : "");
  return "status " + std::to_string(status);
}

std::string live_counts_text() {
  struct velk_live_counts c;
  velk_live_counts(&c);
  return "stat_blocks " + std::to_string(c.stat_blocks) + ", stacks " + std::to_string(c.stacks) +
         ", signal_stacks " + std::to_string(c.signal_stacks) + ", memprof_threads " +
         std::to_string(c.memprof_threads);
}

bool wait_until_other_threads_sleep(int timeout_ms) {
  const std::string self = std::to_string(current_tid());
  auto all_asleep = [&self] {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
      return false;
    bool asleep = true;
    while (dirent *entry = readdir(dir)) {
      std::string tid = entry->d_name;
      if (tid == "." || tid == ".." || tid == self)
        continue;
      std::ifstream in("/proc/self/task/" + tid + "/stat");
      std::string stat;
      std::getline(in, stat);
      // The state follows the command name, which is in parentheses and may contain spaces.
      std::string::size_type paren = stat.rfind(')');
      // In "42 (a b) S 1" the parenthesis is at index 7 and the state at 9. An empty line has no
      // parenthesis.
      if (paren == std::string::npos || paren + 2 >= stat.size())
        continue; // the thread has just ended
      if (stat[paren + 2] != 'S') {
        asleep = false;
        break;
      }
    }
    closedir(dir);
    return asleep;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!all_asleep()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    sched_yield();
  }
  return true;
}

pid_t current_tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

std::string thread_comm(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

size_t next_event(size_t from, velk_event_kind kind, int thread, int timeout_ms) {
  size_t index;
  {
    velk::Blocking section;
    index = velk_recorder_wait_for(from, kind, thread, timeout_ms);
  }
  // Not fatal: the test goes on, so a caller must not use the returned marker as an index.
  EXPECT_NE(index, static_cast<size_t>(-1))
      << "no " << velk_event_kind_name(kind) << " from thread " << thread;
  return index;
}

} // namespace velk::test

// SPDX-License-Identifier: MIT
// The report of an exception that ended a thread's work, and the naming of OS threads.
#include <errno.h>

#include <algorithm>
#include <string>

#include "lifecycle2_support.hpp"
#include "velk_test.hpp"

using namespace velk::test;

namespace {

std::string report_line(intnat id, const std::string &exn_text) {
  return "Thread " + std::to_string(id) + " killed on uncaught exception " + exn_text + "\n";
}

// Raises Failure(text) at `where` under a handler and returns the exception that was raised.
value raise_and_catch(const char *text, const char *where) {
  value result = velk_callback_exn(
      velk::closure([text, where](value) -> value {
        velk_raise_at(velk_make_exception("Failure", velk_copy_string(text)), where);
      }),
      Val_unit);
  EXPECT_TRUE(Is_exception_result(result));
  return Extract_exception(result);
}

// What the report prints for `exn` on the calling thread.
std::string report(value exn) {
  StderrCapture capture;
  value result = lib().uncaught_exception(exn);
  EXPECT_EQ(result, Val_unit);
  return capture.take();
}

using UncaughtReport = ThreadsTest;

// Each thread reports the exception that the other one raised: the id in the report is the
// reporter's, never the raiser's. With backtraces off, the report is that one line only, and
// both threads go on running afterwards.
TEST_F(UncaughtReport, NamesTheReportingThreadInOneLine) {
  GlobalSlot from_main, from_thread;
  from_main.set(raise_and_catch("raised by main", "main-site"));
  std::string main_exn_text = velk::exception_text(from_main.get());

  std::string thread_output, thread_exn_text;
  intnat worker_id = -1;
  bool worker_went_on = false;
  value worker = lib().thread_new(velk::closure([&](value) {
    from_thread.set(raise_and_catch("raised by worker", "worker-site"));
    thread_exn_text = velk::exception_text(from_thread.get());
    worker_id = thread_id_of(lib().self(Val_unit));
    thread_output = report(from_main.get());
    // Still the same thread, able to run managed code.
    value s = velk_copy_string("still here");
    worker_went_on = thread_id_of(lib().self(Val_unit)) == worker_id &&
                     std::string(String_val(s)) == "still here";
    return Val_unit;
  }));
  velk::Root worker_root(worker);
  lib().join(worker);

  ASSERT_GT(worker_id, 0);
  EXPECT_EQ(thread_output, report_line(worker_id, main_exn_text));
  EXPECT_TRUE(worker_went_on);

  std::string main_output = report(from_thread.get());
  EXPECT_EQ(main_output, report_line(0, thread_exn_text));
  EXPECT_EQ(thread_id_of(lib().self(Val_unit)), 0);
  EXPECT_NE(thread_exn_text.find("raised by worker"), std::string::npos) << thread_exn_text;
}

// With backtraces on, the line is followed by the reporter's own backtrace: the worker's report
// shows where the worker raised, and the main thread's, made after the worker raised, shows
// where the main thread raised.
TEST_F(UncaughtReport, BacktraceOfTheReportingThreadFollowsTheLine) {
  velk_record_backtrace(1);
  GlobalSlot from_main;
  from_main.set(raise_and_catch("main failed", "raised-in-main"));

  std::string worker_report, worker_backtrace, worker_exn_text;
  intnat worker_id = -1;
  value worker = lib().thread_new(velk::closure([&](value) {
    value exn = raise_and_catch("worker failed", "raised-in-worker");
    velk::Root exn_root(exn);
    worker_exn_text = velk::exception_text(exn);
    worker_id = thread_id_of(lib().self(Val_unit));
    worker_report = report(exn);
    StderrCapture capture;
    velk_print_exception_backtrace();
    worker_backtrace = capture.take();
    return Val_unit;
  }));
  velk::Root worker_root(worker);
  lib().join(worker);

  std::string main_report = report(from_main.get());
  std::string main_backtrace;
  {
    StderrCapture capture;
    velk_print_exception_backtrace();
    main_backtrace = capture.take();
  }

  struct Row {
    const char *who;
    std::string line;
    const std::string &report;
    const std::string &backtrace;
    const char *own_site;
    const char *other_site;
  };
  const Row rows[] = {
      {"worker", report_line(worker_id, worker_exn_text), worker_report, worker_backtrace,
       "raised-in-worker", "raised-in-main"},
      {"main", report_line(0, velk::exception_text(from_main.get())), main_report, main_backtrace,
       "raised-in-main", "raised-in-worker"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.who);
    EXPECT_EQ(row.report.substr(0, row.line.size()), row.line);
    EXPECT_FALSE(row.backtrace.empty());
    EXPECT_EQ(row.report.substr(std::min(row.line.size(), row.report.size())), row.backtrace);
    EXPECT_NE(row.backtrace.find(row.own_site), std::string::npos) << row.backtrace;
    EXPECT_EQ(row.backtrace.find(row.other_site), std::string::npos) << row.backtrace;
  }
}

using ThreadName = ThreadsTest;

// The name given is the one the system shows for the calling OS thread, and for no other; the
// library passes it on unchanged, so a long name is cut by the system's own limit (15 bytes).
TEST_F(ThreadName, RenameShowsForTheCallingThreadOnly) {
  struct Row {
    bool in_worker;
    std::string name;
    std::string shown;
  };
  const Row rows[] = {
      {false, "velk-main", "velk-main"},
      {true, "velk-worker", "velk-worker"},
      {true, "a-name-longer-than-the-limit", "a-name-longer-t"},
      {false, "exactly-15-char", "exactly-15-char"},
  };
  const pid_t main_tid = current_tid();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string main_before = thread_comm(main_tid);
    std::string shown, worker_before;
    auto rename = [&] {
      value name = velk_copy_string(row.name.c_str());
      EXPECT_EQ(lib().set_current_thread_name(name), Val_unit);
      shown = thread_comm(current_tid());
    };
    if (row.in_worker) {
      value worker = lib().thread_new(velk::closure([&](value) {
        worker_before = thread_comm(current_tid());
        rename();
        return Val_unit;
      }));
      velk::Root worker_root(worker);
      lib().join(worker);
      EXPECT_EQ(thread_comm(main_tid), main_before);
      EXPECT_NE(worker_before, row.shown);
    } else {
      rename();
    }
    EXPECT_EQ(shown, row.shown);
  }
}

// A rename that the system refuses is reported on stderr only while the runtime's warnings are
// on, with the system's text for the error; it never raises and leaves the name as it was.
TEST_F(ThreadName, RefusedRenameWarnsOnlyWithWarningsOn) {
  char buf[1024];
  const std::string einval_text = velk_strerror(EINVAL, buf, sizeof buf);
  struct Row {
    int warnings;
    std::string expected;
  };
  const Row rows[] = {
      {0, ""},
      {1, "[velk] error while setting thread name: " + einval_text + "\n"},
      {0, ""},
  };
  const pid_t tid = current_tid();
  value good = velk_copy_string("before-refusal");
  lib().set_current_thread_name(good);
  ASSERT_EQ(thread_comm(tid), "before-refusal");
  unsigned hits = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE("warnings " + std::to_string(row.warnings));
    velk_set_runtime_warnings(row.warnings);
    std::string output;
    std::string raised = raised_text([&] {
      value name = velk_copy_string("refused-name");
      StderrCapture capture;
      arm_posix_failure(PosixCall::prctl, EINVAL, 0, 1, Caller::library_only);
      value result = lib().set_current_thread_name(name);
      output = capture.take();
      EXPECT_EQ(result, Val_unit);
    });
    disarm_posix_failures();
    EXPECT_EQ(raised, "");
    EXPECT_EQ(posix_failures_hit(PosixCall::prctl), ++hits);
    EXPECT_EQ(output, row.expected);
    EXPECT_EQ(thread_comm(tid), "before-refusal");
  }
}

} // namespace

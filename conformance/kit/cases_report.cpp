// SPDX-License-Identifier: MIT
// What the library prints and names for managed code: the report of an uncaught exception, with
// the calling thread's own backtrace, and the OS thread's name.
#include "kit.hpp"

namespace {

using namespace kit;

// Builds the exact text expected on stderr, newline included: for id 3 it starts "Thread 3 killed
// on uncaught exception ". Callers use it as the whole output or as a prefix.
std::string report_line(intnat id, value exn) {
  return "Thread " + std::to_string(id) + " killed on uncaught exception " + exception_text(exn) +
         "\n";
}

// ---- The report line -------------------------------------------------------------------------

std::string thread_expects;

// Stores the expected line in thread_expects, a plain string without a lock; report_line_case
// reads it only after joining this thread.
void report_from_a_thread(value) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(exn);
  exn = velk_make_exception("Failure", velk_copy_string("reported by a created thread"));
  thread_expects = report_line(id_of(lib().self(Val_unit)), exn);
  lib().uncaught_exception(exn);
  VELK_ROOTS_END();
}

void report_line_case() {
  // One capture spans both reports. The created thread starts after the main thread's report,
  // which fixes the order of the two lines.
  StderrCapture capture;
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(exn);
  VELK_LOCAL(d);
  exn = velk_make_exception("Failure", velk_copy_string("reported by the main thread"));
  std::string expected = report_line(id_of(lib().self(Val_unit)), exn);
  lib().uncaught_exception(exn);
  d = spawn(report_from_a_thread);
  join(d);
  VELK_ROOTS_END();
  expected += thread_expects;
  std::string printed = capture.take();
  // Compares the whole output, so a backtrace after either line would fail. This case does not
  // turn recording on, and backtrace_case turns it off when it ends.
  KIT_CHECK(printed == expected,
            "velk_thread_uncaught_exception printed\n" + printed + "instead of\n" + expected);
}

// ---- The backtrace ---------------------------------------------------------------------------

const char *const site[2] = {"kit-site-of-the-first-thread", "kit-site-of-the-second-thread"};
// Both arrays are indexed by the number passed to raiser, 0 or 1, so each thread has its own pair
// of events.
Event raised[2];
Event released[2];

// Has no return statement because velk_raise_at leaves by raising. The site string is what the
// report is later searched for.
value raise_at_own_site(value, value which) {
  velk_raise_at(velk_make_exception("Kit_raised", which), site[Int_val(which)]);
}

// Raises at its own site, waits until the other thread has raised at its own, then reports.
void raiser(value which) {
  int me = Int_val(which);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(exn);
  value r = velk_callback_exn(closure_of(raise_at_own_site), which);
  KIT_CHECK(Is_exception_result(r), "velk_raise_at did not raise");
  // The exception moves into a rooted local before the blocking section, during which other
  // threads run and may collect.
  exn = Extract_exception(r);
  // Gives up the domain so that the main thread can go on and start the second thread. Inside the
  // section the plain wait is enough.
  velk_enter_blocking_section();
  raised[me].set();
  released[me].wait("the main thread to let this thread report");
  velk_leave_blocking_section();
  // Only the first thread checks its report. The second is there to raise later, so that a
  // backtrace shared between threads would show site[1] here.
  if (me == 0) {
    StderrCapture capture;
    lib().uncaught_exception(exn);
    std::string printed = capture.take();
    std::string line = report_line(id_of(lib().self(Val_unit)), exn);
    // A prefix test, since the backtrace follows the line.
    KIT_CHECK(printed.compare(0, line.size(), line) == 0,
              "the report does not begin with \"" + line + "\":\n" + printed);
    KIT_CHECK(printed.find(site[0]) != std::string::npos,
              "with backtraces on, the report of the first thread lacks its raise point " +
                  std::string(site[0]) + ":\n" + printed);
    KIT_CHECK(printed.find(site[1]) == std::string::npos,
              "the report of the first thread shows the second thread's raise point " +
                  std::string(site[1]) + ":\n" + printed);
  }
  VELK_ROOTS_END();
}

void backtrace_case() {
  velk_record_backtrace(1);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(first);
  VELK_LOCAL(second);
  first = spawn(raiser, Val_int(0));
  // The order makes the test: the first thread raises, then the second, and only then does the
  // first report. The second is held until the first has been joined, so it is still waiting
  // during that report.
  raised[0].wait_blocking("the first thread to raise");
  second = spawn(raiser, Val_int(1));
  raised[1].wait_blocking("the second thread to raise");
  released[0].set();
  join(first);
  released[1].set();
  join(second);
  VELK_ROOTS_END();
  // Turned off again so that later reports print without a backtrace.
  velk_record_backtrace(0);
}

// ---- The OS thread's name --------------------------------------------------------------------

void named(value) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(name);
  name = velk_copy_string("kit-worker");
  lib().set_current_thread_name(name);
  KIT_CHECK(os_thread_name() == "kit-worker",
            "the system names the thread \"" + os_thread_name() + "\", not \"kit-worker\"");
  // The system keeps 15 bytes; the library passes the string as it is.
  name = velk_copy_string("kit-worker-with-a-long-name");
  lib().set_current_thread_name(name);
  // The first 15 bytes of the long name are "kit-worker" (10), "-" (1) and "with" (4).
  KIT_CHECK(os_thread_name() == "kit-worker-with",
            "the system names the thread \"" + os_thread_name() + "\", not \"kit-worker-with\"");
  VELK_ROOTS_END();
}

} // namespace

namespace kit {

void add_report_cases(Cases &cases) {
  cases.push_back({"report.uncaught-exception-names-the-calling-thread",
                   "The exception report: velk_format_exception gives the exception's text in "
                   "memory from velk_stat_alloc, which the library frees with velk_stat_free; the "
                   "report names the calling thread by its descriptor's id.",
                   needs_nothing, true, report_line_case});
  cases.push_back(
      {"report.backtrace-is-the-calling-threads-own",
       "Backtraces: with velk_record_backtrace on, a raise (velk_raise_at) records its point in "
       "the switched fields backtrace_pos and backtrace_buffer, and velk_print_exception_backtrace "
       "prints the ones in velk_domain_state, so that each thread's report shows its own.",
       needs_nothing, true, backtrace_case});
  // Runs on a created thread, so the main thread keeps its own name.
  cases.push_back({"report.thread-name-names-the-os-thread",
                   "Strings: a string value points at its NUL-terminated bytes (<velk/values.h>), "
                   "which the library gives the system as the calling OS thread's name.",
                   needs_nothing, true, [] { run_on_a_thread(named); }});
}

} // namespace kit

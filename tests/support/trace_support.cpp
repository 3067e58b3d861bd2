// SPDX-License-Identifier: MIT
// Reading back a trace of VELK_TRACE.
#include "trace_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace velk::test {

// Builds the path from the directory of the running executable and the current test's full name:
// for /b/unit running Foo.Bar, the name "t.json" gives /b/scratch-Foo.Bar-t.json. Outside a
// running test the word "scratch" stands in for the test's name.
std::string scratch_path(const std::string &name) {
  char exe[4096];
  // readlink adds no terminating null, so the length it returns bounds the string; if it fails,
  // the path stays relative to the current directory.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    dir.assign(exe, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
  }
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string who =
      test == nullptr ? "scratch" : std::string(test->test_suite_name()) + "." + test->name();
  // Parameterized tests have slashes in their names, which would otherwise be taken as
  // directories.
  std::replace(who.begin(), who.end(), '/', '_');
  return dir + "/scratch-" + who + "-" + name;
}

namespace {

// Returns the first capture group of the first match, or "" when the field is absent; escapes in
// the text are left as written.
std::string field(const std::string &line, const std::regex &re) {
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

} // namespace

std::vector<Slice> Trace::slices_of(const Track &track, const std::string &cat) const {
  std::vector<Slice> out;
  auto it = slices.find(track);
  if (it != slices.end())
    for (const Slice &s : it->second)
      if (s.cat == cat)
        out.push_back(s);
  // Stable, so slices with equal starts keep the file's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Slice &a, const Slice &b) { return a.ts < b.ts; });
  return out;
}

Trace read_trace(const std::string &path) {
  static const std::regex ph("^\\{\"ph\":\"(\\w)\""), pid("\"pid\":(-?[0-9]+)"),
      tid("\"tid\":(-?[0-9]+)"), name("\"name\":\"((?:[^\"\\\\]|\\\\.)*)\""),
      arg_name("\"args\":\\{\"name\":\"((?:[^\"\\\\]|\\\\.)*)\"\\}"), cat("\"cat\":\"([^\"]*)\""),
      ts("\"ts\":([0-9.]+)"), dur("\"dur\":([0-9.]+)"), taken("\"taken after\":\"([^\"]*)\""),
      ended("\"ended by\":\"([^\"]*)\"");
  Trace trace;
  std::ifstream in(path);
  if (!in) {
    trace.fault = "no file " + path;
    return trace;
  }
  std::string line, last;
  std::getline(in, line);
  if (line.rfind("{\"displayTimeUnit\"", 0) != 0)
    trace.fault = "it does not begin as a trace-event object: " + line;
  while (std::getline(in, line)) {
    // Recorded before the filter below, so that the closing line, which is not an event, is still
    // there for the check after the loop.
    last = line;
    if (line.rfind("{\"ph\":", 0) != 0)
      continue;
    const std::string kind = field(line, ph);
    // Parsed for every kind of event, metadata included: std::stol throws on the "" that a missing
    // pid or tid yields.
    const Track track{std::stol(field(line, pid)), std::stol(field(line, tid))};
    const std::string event_name = field(line, name);
    if (kind == "M" && event_name == "process_name") {
      trace.process_names[track.first] = field(line, arg_name);
    } else if (kind == "M" && event_name == "thread_name") {
      trace.thread_names[track] = field(line, arg_name);
    } else if (kind == "X") {
      Slice s;
      s.cat = field(line, cat);
      s.name = event_name;
      s.ts = std::stod(field(line, ts));
      s.dur = std::stod(field(line, dur));
      s.taken_after = field(line, taken);
      s.ended_by = field(line, ended);
      trace.last_end = std::max(trace.last_end, s.end());
      trace.slices[track].push_back(s);
    } else if (kind == "i") {
      ++trace.instants;
    } else if (kind != "M") {
      trace.fault = "an event of an unknown kind: " + line;
    }
  }
  if (trace.fault.empty() && last != "]}")
    trace.fault = "it does not end the list of events: " + last;
  // turn_overlaps finds tracks through thread_names, so the turns of an unnamed track would escape
  // its check. A fault found earlier is kept.
  for (auto &[track, slices] : trace.slices)
    if (trace.thread_names.count(track) == 0 && trace.fault.empty())
      trace.fault = "slices on track " + std::to_string(track.first) + ":" +
                    std::to_string(track.second) + ", which has no name";
  return trace;
}

std::string turn_overlaps(const Trace &trace, long pid) {
  std::vector<std::pair<Slice, long>> turns;
  for (auto &[track, name] : trace.thread_names)
    if (track.first == pid)
      for (const Slice &s : trace.turns(track))
        turns.push_back({s, track.second});
  // Once sorted by start, comparing neighbours is enough: a turn that runs past the start of any
  // later one also runs past the start of the next. With a turn ending at 5.000, a next start of
  // 4.999 passes (5.000 is not above 5.001), while 4.900 is reported.
  std::sort(turns.begin(), turns.end(),
            [](const auto &a, const auto &b) { return a.first.ts < b.first.ts; });
  // The file's times are microseconds with three decimals: an end and the next start may differ
  // by the rounding of two numbers.
  for (size_t i = 1; i < turns.size(); ++i)
    if (turns[i - 1].first.end() > turns[i].first.ts + 0.002)
      return "thread " + std::to_string(turns[i].second) + " takes the lock at " +
             std::to_string(turns[i].first.ts) + " while thread " +
             std::to_string(turns[i - 1].second) + " holds it until " +
             std::to_string(turns[i - 1].first.end());
  return "";
}

} // namespace velk::test

// SPDX-License-Identifier: MIT
// Reading back what VELK_TRACE wrote: the trace-event file as the library writes it (a line per
// event), its named processes and threads, and the slices on each thread's track.
#ifndef VELK_TEST_TRACE_SUPPORT_HPP
#define VELK_TEST_TRACE_SUPPORT_HPP

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velk::test {

// A path for a file of the running test, the same in every process that runs it (a death
// test's child too), in the test program's directory.
std::string scratch_path(const std::string &name);

struct Slice {
  std::string cat, name;
  double ts = 0, dur = 0;            // microseconds
  std::string taken_after, ended_by; // a turn's ("lock") arguments
  double end() const { return ts + dur; }
};

using Track = std::pair<long, long>; // pid (the domain), tid (the library's thread id)

struct Trace {
  std::string fault; // what is wrong with the file's form, or ""
  std::map<long, std::string> process_names;
  std::map<Track, std::string> thread_names;
  std::map<Track, std::vector<Slice>> slices; // complete events, in the file's order
  size_t instants = 0;                        // the tick's preemption requests
  double last_end = 0;                        // the latest end of a slice
  // The slices of `cat` on `track`, by their start.
  std::vector<Slice> slices_of(const Track &track, const std::string &cat) const;
  std::vector<Slice> turns(const Track &track) const { return slices_of(track, "lock"); }
};

Trace read_trace(const std::string &path);
// What overlaps among the turns of domain `pid`, or "".
std::string turn_overlaps(const Trace &trace, long pid);

} // namespace velk::test

#endif

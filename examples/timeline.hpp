// SPDX-License-Identifier: MIT
// The demo's record of who held each domain's master lock, and what it makes of it: turns,
// how each turn came (what freed the lock before it), waits and the SVG picture. (The same run as
// trace events is written by the threads library itself, VELK_TRACE.)
//
// Everything here is read from the reference runtime's call recorder while the demo runs: the
// library is not asked anything and not changed. The events used, per OS thread:
//   ACQUIRE_DOMAIN_LOCK / RELEASE_DOMAIN_LOCK  the master lock is taken and given up with it
//   MEMPROF_ENTER_THREAD (arg: profiler state)  a thread's saved state is entered (its turn)
//   EXTERNAL_INTERRUPT_HOOK                     a tick's interrupt reached the running thread
//   ENTER_BLOCKING_SECTION                      the thread leaves managed code to block
//   INIT_DOMAIN_SELF                            a new OS thread binds to its domain and waits
//   GC_START / GC_END                           a collection
//   USER                                        the demo's own marks (see Mark)
#ifndef VELK_EXAMPLES_TIMELINE_HPP
#define VELK_EXAMPLES_TIMELINE_HPP

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <velk/testing.h>

namespace demo {

enum class Kind { main, cpu, sleeper, reader, yielder };
const char *kind_name(Kind k);

// One thread of the demo. The thread fills in who it is when it starts; the counters are its
// own, read by the progress line while it runs and by the report after it has been joined.
struct ThreadInfo {
  int slot = 0; // index in the demo's list of threads
  int plan_domain = 0;
  Kind kind = Kind::main;
  std::atomic<long> id{-1};      // Thread.id
  std::atomic<int> domain{-1};   // velk_state->id
  std::atomic<int> recorder{-1}; // velk_recorder_thread_number()
  std::atomic<uintptr_t> memprof{0};
  std::atomic<uint64_t> work{0};        // chunks of computation done
  std::atomic<uint64_t> blocking_ns{0}; // time spent in its blocking calls (sleeps, reads)
  std::atomic<uint64_t> blocking_calls{0};
  std::atomic<uint64_t> yields{0};
  std::atomic<bool> finished{false};
};

// The demo's marks in the recorder: VELK_EV_USER with arg = mark_arg(mark, payload).
enum class Mark : unsigned {
  begin = 1,   // recording starts
  registered,  // payload: slot; the thread knows who it is (it holds the lock)
  wake,        // the blocking call returned; the thread now wants the lock back
  yield_begin, // about to call Thread.yield
  yield_end,
  end,  // the thread's work is over: the next release is its end
  join, // payload: slot of the thread about to be joined
};
constexpr uintnat mark_tag = 0x7e;
inline uintnat mark_arg(Mark m, unsigned payload = 0) {
  return (mark_tag << 56) | (uintnat(m) << 48) | payload;
}
inline void mark(Mark m, unsigned payload = 0) {
  velk_record_user_event(mark_arg(m, payload));
}

// What freed the lock before a turn (and so how the turn came), or how a turn ended.
enum class Cause { tick, blocking, yield, end, start, other, count };
const char *cause_name(Cause c);

// The events the demo keeps, appended by the recorder's listener while recording is on, and
// a few live counters for the progress line.
class Recording {
public:
  static constexpr int max_domains = 8;
  Recording();
  void listen(const velk_event &ev);
  // Only after velk_recorder_stop.
  std::vector<velk_event> take();
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  struct DomainCounts {
    std::atomic<uint64_t> acquires{0}, ticks{0}, blocking{0};
  };
  DomainCounts live[max_domains];
  std::atomic<uint64_t> collections{0};

private:
  static constexpr size_t max_events = size_t(1) << 22;
  std::mutex mutex_;
  std::vector<velk_event> events_;
  std::atomic<uint64_t> dropped_{0};
};

struct Span {
  uint64_t start, end; // ns since the start of the recording
};
struct Turn {
  uint64_t start, end;
  Cause how;      // what freed the lock before this turn
  Cause ended_by; // how the turn ended (other: still held when recording stopped)
};

// One thread's share of the timeline.
struct Track {
  ThreadInfo *info = nullptr;
  std::vector<Turn> turns;
  std::vector<Span> blocked; // inside a blocking section (its blocking call, or a join)
  std::vector<Span> waiting; // wanting the lock
  uint64_t got[int(Cause::count)] = {};
  uint64_t gave[int(Cause::count)] = {};
  uint64_t held_ns = 0;
  uint64_t longest_wait_ns = 0;
};

struct DomainSummary {
  int id = 0;
  uint64_t turns[int(Cause::count)] = {};
  uint64_t held_ns = 0;
  uint64_t overlaps = 0; // moments when two threads seemed to hold the lock at once
};

struct Timeline {
  uint64_t duration_ns = 0;
  std::vector<Track> tracks;          // in the demo's order of threads
  std::vector<DomainSummary> domains; // in order of domain id
  std::vector<Span> collections;
  uint64_t unknown_releases = 0;
};

// Builds the timeline from the recorded events; t0 is the time of the begin mark.
Timeline analyze(const std::vector<velk_event> &events,
                 const std::vector<std::unique_ptr<ThreadInfo>> &threads);

struct Caption {
  std::string title, subtitle;
};
// Writes the picture; false (and errno) when the file cannot be written.
bool write_svg(const Timeline &tl, const Caption &caption, const std::string &path);

} // namespace demo

#endif

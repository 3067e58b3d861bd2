// SPDX-License-Identifier: MIT
// VELK_TRACE=FILE: the timeline of every domain's master lock, written to FILE at the process's
// exit as trace events (the JSON of Perfetto and chrome://tracing), with the threads' names.
//
// The trace is one more subscriber of the thread events (events.cpp), subscribed by
// velk_thread_initialize before the first thread's events. Its callback copies each event into
// a ring of `capacity` slots shared by every thread: a fetch-and-add on `head` gives the event
// its number n and its slot n % capacity, which is written as a sequence lock of its own (the
// slot's `seq` is 2n + 1 while it is written, 2n + 2 once it holds event n; the fields are
// stored with release and loaded with acquire, as the statistics' snapshots are, lockstats.cpp).
// So the memory is bounded, a long run keeps its last `capacity` events, and an event is never
// read half written: the writer at exit takes a slot for event n only if it reads 2n + 2 both
// before and after the fields. Threads still running at the exit go on adding events while it
// writes; it writes the ones numbered before it began, and closes what is still open (a turn, a
// wait, a blocking section) at the last of them.
//
// The names come from velk_set_current_thread_name, kept in a small ring of their own under
// `names_mutex` (a leaf lock, taken by a naming thread and by the writer at exit).
//
// A forked child writes a file of its own, FILE.PID with its own process id, of the events that
// follow the fork: its ring starts again from empty, and it leaves the parent's file alone. A
// file that cannot be opened is said on stderr, once, and the program goes on without a trace.
//
// Shared state: `path`, `fd`, `ring` are written by trace_init (before any thread of the
// library exists) and by trace_after_fork (in the child's only thread), read by the writer at
// exit; `head` and the slots by every event's callback (atomics, as above).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "observe.h"

namespace {

constexpr uint64_t capacity = uint64_t{1} << 20; // events kept: the last this many

struct slot {
  std::atomic<uint64_t> seq;
  std::atomic<uint64_t> time_ns;
  std::atomic<int64_t> thread_id;
  std::atomic<int32_t> os_thread_id;
  std::atomic<uint32_t> packed; // kind, cause, domain id (8, 8, 16 bits)
};

struct named {
  int64_t id;
  char name[64];
};
constexpr size_t names_kept = 1024;

bool tracing = false;
char path[4096];
int fd = -1;
slot *ring = nullptr;
std::atomic<uint64_t> head{0};
pthread_mutex_t names_mutex = PTHREAD_MUTEX_INITIALIZER;
named names[names_kept];
size_t names_next = 0; // under names_mutex; the ring's next slot (names_next % names_kept)

void warn(const char *what) {
  fprintf(stderr, "velk: VELK_TRACE=%s: %s: %s; no trace is written\n", path, what,
          strerror(errno));
  fflush(stderr);
}

void record(const velk_thread_event *ev, void *) {
  uint64_t n = head.fetch_add(1, std::memory_order_relaxed);
  slot &s = ring[n % capacity];
  s.seq.store(2 * n + 1, std::memory_order_relaxed);
  // Release, each: pairs with the writer's acquire load of the field. A writer that reads a
  // field stored here synchronises with it, and then sees the odd count at its second look.
  s.time_ns.store(ev->time_ns, std::memory_order_release);
  s.thread_id.store(ev->thread_id, std::memory_order_release);
  s.os_thread_id.store(ev->os_thread_id, std::memory_order_release);
  s.packed.store(uint32_t(ev->kind) | uint32_t(ev->cause) << 8 | uint32_t(ev->domain_id) << 16,
                 std::memory_order_release);
  // Release: pairs with the writer's first load of seq (acquire).
  s.seq.store(2 * n + 2, std::memory_order_release);
}

struct event {
  uint64_t n;
  uint64_t time_ns;
  int64_t thread_id;
  int32_t os_thread_id;
  velk_thread_event_kind kind;
  velk_event_cause cause;
  int domain_id;
};

// Event n, if its slot still holds it whole.
bool read_event(uint64_t n, event *out) {
  slot &s = ring[n % capacity];
  if (s.seq.load(std::memory_order_acquire) != 2 * n + 2)
    return false;
  out->n = n;
  // Acquire, each: pairs with the release store of the field (see record).
  out->time_ns = s.time_ns.load(std::memory_order_acquire);
  out->thread_id = s.thread_id.load(std::memory_order_acquire);
  out->os_thread_id = s.os_thread_id.load(std::memory_order_acquire);
  uint32_t packed = s.packed.load(std::memory_order_acquire);
  if (s.seq.load(std::memory_order_relaxed) != 2 * n + 2)
    return false;
  out->kind = velk_thread_event_kind(packed & 0xff);
  out->cause = velk_event_cause((packed >> 8) & 0xff);
  out->domain_id = int(packed >> 16);
  return true;
}

std::string json_string(const char *s) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += char(*p);
    } else if (*p < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", *p);
      out += esc;
    } else {
      out += char(*p);
    }
  }
  return out + "\"";
}

// What ended a turn, or freed the lock before one, as the trace says it.
const char *release_name(velk_event_cause cause) {
  switch (cause) {
  case VELK_CAUSE_BLOCKING_SECTION:
    return "blocking section";
  case VELK_CAUSE_YIELD:
    return "yield";
  case VELK_CAUSE_TICK:
    return "tick";
  case VELK_CAUSE_END:
    return "thread end";
  case VELK_CAUSE_FORK:
    return "fork";
  default:
    return "domain start";
  }
}

// The JSON text, an event a line (a line that starts with {"ph": is one event), as the trace
// checks of examples/ read it.
class Writer {
public:
  explicit Writer(uint64_t t0) : t0_(t0) {}
  void metadata(const char *what, long pid, long tid, const std::string &name, long sort) {
    line("{\"ph\":\"M\",\"pid\":%ld,\"tid\":%ld,\"name\":\"%s_name\",\"args\":{\"name\":%s}}", pid,
         tid, what, json_string(name.c_str()).c_str());
    line("{\"ph\":\"M\",\"pid\":%ld,\"tid\":%ld,\"name\":\"%s_sort_index\",\"args\":{\"sort_"
         "index\":%ld}}",
         pid, tid, what, sort);
  }
  void slice(long pid, long tid, const char *cat, const char *name, uint64_t from, uint64_t to,
             const std::string &args = "") {
    line("{\"ph\":\"X\",\"pid\":%ld,\"tid\":%ld,\"cat\":\"%s\",\"name\":\"%s\",\"ts\":%.3f,"
         "\"dur\":%.3f,\"args\":{%s}}",
         pid, tid, cat, name, us(from), double(to - from) / 1e3, args.c_str());
  }
  void instant(long pid, long tid, const char *cat, const char *name, uint64_t at) {
    line("{\"ph\":\"i\",\"s\":\"p\",\"pid\":%ld,\"tid\":%ld,\"cat\":\"%s\",\"name\":\"%s\","
         "\"ts\":%.3f}",
         pid, tid, cat, name, us(at));
  }
  std::string take() { return std::move(text_); }

private:
  double us(uint64_t ns) const { return double(ns - t0_) / 1e3; }
  template <class... A> void line(const char *fmt, A... args) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, args...);
    text_ += first_ ? "\n" : ",\n";
    text_ += buf;
    first_ = false;
  }
  uint64_t t0_;
  std::string text_;
  bool first_ = true;
};

struct track {
  int domain_id = 0;
  bool holding = false, waiting = false, blocked = false;
  uint64_t hold_start = 0, wait_start = 0, block_start = 0;
  velk_event_cause taken_after = VELK_CAUSE_NONE;
};

// The events as a timeline of turns (resumed to suspended), waits (ready to resumed) and
// blocking sections (suspended in one to the next ready), per thread and domain.
std::string timeline(std::vector<event> &events, uint64_t overwritten) {
  std::stable_sort(events.begin(), events.end(),
                   [](const event &a, const event &b) { return a.time_ns < b.time_ns; });
  uint64_t t0 = events.empty() ? 0 : events.front().time_ns;
  uint64_t t_end = events.empty() ? 0 : events.back().time_ns;
  Writer out(t0);
  std::map<int64_t, track> threads;
  std::map<int, velk_event_cause> last_release; // per domain: what freed its lock last
  for (const event &ev : events) {
    if (ev.kind == VELK_TICK_PREEMPTION_REQUESTED) {
      last_release.emplace(ev.domain_id, VELK_CAUSE_NONE);
      out.instant(ev.domain_id, ev.os_thread_id, "tick", "preemption request", ev.time_ns);
      continue;
    }
    track &t = threads[ev.thread_id];
    t.domain_id = ev.domain_id;
    velk_event_cause &freed = last_release.emplace(ev.domain_id, VELK_CAUSE_NONE).first->second;
    const long pid = ev.domain_id, tid = long(ev.thread_id);
    switch (ev.kind) {
    case VELK_THREAD_STARTED:
      if (ev.cause == VELK_CAUSE_FORK)
        freed = VELK_CAUSE_FORK;
      break;
    case VELK_THREAD_READY:
      if (t.blocked)
        out.slice(pid, tid, "blocking", "blocking section", t.block_start, ev.time_ns);
      t.blocked = false;
      t.waiting = true;
      t.wait_start = ev.time_ns;
      break;
    case VELK_THREAD_RESUMED:
      if (t.waiting)
        out.slice(pid, tid, "wait", "waits for the master lock", t.wait_start, ev.time_ns);
      t.waiting = false;
      t.holding = true;
      t.hold_start = ev.time_ns;
      t.taken_after = freed;
      break;
    case VELK_THREAD_SUSPENDED:
      if (t.holding)
        out.slice(pid, tid, "lock", "holds the master lock", t.hold_start, ev.time_ns,
                  "\"taken after\":" + json_string(release_name(t.taken_after)) +
                      ",\"ended by\":" + json_string(release_name(ev.cause)));
      t.holding = false;
      freed = ev.cause;
      if (ev.cause == VELK_CAUSE_BLOCKING_SECTION) {
        t.blocked = true;
        t.block_start = ev.time_ns;
      }
      break;
    case VELK_THREAD_EXITED:
    case VELK_TICK_PREEMPTION_REQUESTED:
    case VELK_THREAD_EVENT_KINDS:
      break;
    }
  }
  for (auto &[id, t] : threads) {
    const long pid = t.domain_id, tid = long(id);
    if (t.holding)
      out.slice(pid, tid, "lock", "holds the master lock", t.hold_start, t_end,
                "\"taken after\":" + json_string(release_name(t.taken_after)) +
                    ",\"ended by\":\"still held at the end\"");
    if (t.waiting)
      out.slice(pid, tid, "wait", "waits for the master lock", t.wait_start, t_end);
    if (t.blocked)
      out.slice(pid, tid, "blocking", "blocking section", t.block_start, t_end);
  }
  for (auto &[domain, freed] : last_release) {
    (void)freed;
    out.metadata("process", domain, 0, "domain " + std::to_string(domain), domain);
  }
  {
    pthread_mutex_lock(&names_mutex);
    std::map<int64_t, std::string> name_of;
    // Oldest first, so that a thread's last name wins.
    size_t kept = std::min(names_next, names_kept);
    for (size_t i = names_next - kept; i < names_next; ++i)
      name_of[names[i % names_kept].id] = names[i % names_kept].name;
    pthread_mutex_unlock(&names_mutex);
    for (auto &[id, t] : threads) {
      auto it = name_of.find(id);
      std::string name = it == name_of.end() ? "thread " + std::to_string(id)
                                             : it->second + " (thread " + std::to_string(id) + ")";
      out.metadata("thread", t.domain_id, long(id), name, long(id));
    }
  }
  char head_text[256];
  snprintf(head_text, sizeof head_text,
           "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"title\":\"velk: who holds each "
           "domain's master lock\",\"process\":%ld,\"events\":%zu,\"overwritten\":%llu},\n"
           "\"traceEvents\":[",
           long(getpid()), events.size(), static_cast<unsigned long long>(overwritten));
  return head_text + out.take() + "\n]}\n";
}

bool write_all(int to, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(to, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

void write_at_exit() {
  if (!tracing)
    return;
  if (fd < 0) {
    // A forked child opens its file only now: a child that never exits writes none.
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      warn("cannot open it");
      return;
    }
  }
  uint64_t end = head.load(std::memory_order_acquire);
  uint64_t begin = end > capacity ? end - capacity : 0;
  std::vector<event> events;
  events.reserve(size_t(end - begin));
  for (uint64_t n = begin; n < end; ++n) {
    event ev;
    if (read_event(n, &ev))
      events.push_back(ev);
  }
  if (!write_all(fd, timeline(events, begin)))
    warn("cannot write it");
  close(fd);
  fd = -1;
}

} // namespace

void trace_init() {
  const char *file = getenv("VELK_TRACE");
  if (file == nullptr || *file == '\0')
    return;
  snprintf(path, sizeof path, "%s", file);
  // Opened now, so that a path that cannot be written is told at the start, and truncated.
  fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    warn("cannot open it");
    return;
  }
  ring = static_cast<slot *>(calloc(capacity, sizeof(slot)));
  if (ring == nullptr || subscribe_internal(record, VELK_EVENTS_ALL, nullptr) != 0) {
    errno = ENOMEM;
    warn("no memory for its events");
    close(fd);
    fd = -1;
    return;
  }
  tracing = true;
  atexit(write_at_exit);
}

void trace_thread_named(int64_t id, const char *name) {
  if (!tracing)
    return;
  pthread_mutex_lock(&names_mutex);
  named &n = names[names_next++ % names_kept];
  n.id = id;
  snprintf(n.name, sizeof n.name, "%s", name);
  pthread_mutex_unlock(&names_mutex);
}

void trace_after_fork() {
  if (!tracing)
    return;
  pthread_mutex_init(&names_mutex, nullptr);
  if (fd >= 0)
    close(fd); // the parent's, which the parent writes
  fd = -1;
  size_t len = strlen(path);
  snprintf(path + len, sizeof path - len, ".%ld", long(getpid()));
  head.store(0, std::memory_order_relaxed);
}

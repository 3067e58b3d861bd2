// SPDX-License-Identifier: MIT
// The invariant checker of the stress harness. It lives in test code only: the library is
// built as it ships and the checker reads its state through internal.h.
//
// Where each check runs, and why it may read what it reads:
// - check_domain: on a thread that holds the domain's master lock, so the ring, active_thread,
//   the records and tick_thread_running are stable (only the holder changes them); waiters is
//   atomic.
// - the scan check: on the collector, for each domain it scans; the collector holds every
//   domain's lock then, and the library changes a ring only with the domain lock held.
// - the census and the leak checks (stress_main.cpp): at quiescent points, where the harness
//   knows exactly which threads exist and what each is doing.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "stress.hpp"

namespace stress {

// Compares the runtime's thread state with what the harness knows it has made. The harness enters
// a new thread in its domain's model through note_created, and check_domain later walks that
// domain's ring and matches it against the model under the model's mutex. During collections
// scan_check makes a smaller set of checks that read the ring without the model. A run ends in
// fail when something is wrong: it prints the message, the seed and the figures so far, then
// aborts, so callers have no error result to handle.
Options options;
Figures figures;
// Indexed by domain id; each model's sets and counts are guarded by its own mu.
DomainModel models[max_domains];
std::atomic<uint64_t> last_runner[max_domains];

namespace {
// Starts at 1, so the first token is 1 and 0 can serve as "no token" until the 64-bit counter
// wraps.
std::atomic<uint64_t> token_counter{1};
scan_roots_hook chained_hook = nullptr;
} // namespace

uint64_t new_token() {
  // Relaxed order is enough: the atomic add alone makes tokens distinct, and no other data is
  // published through the counter.
  return token_counter.fetch_add(1, std::memory_order_relaxed);
}

void print_figures(FILE *out, const char *prefix) {
  // Each counter is loaded on its own while other threads may be adding to it, so the printed line
  // is not one consistent snapshot. The cast makes the argument match %llu where uint64_t is
  // unsigned long.
  auto g = [](const std::atomic<uint64_t> &a) {
    return (unsigned long long)a.load(std::memory_order_relaxed);
  };
  struct velk_gc_stats stats;
  velk_gc_stats(&stats);
  fprintf(
      out,
      "%sops=%llu threads_created=%llu threads_joined=%llu threads_ended=%llu "
      "domains_started=%llu foreign_registrations=%llu collections=%llu forced_collections=%llu "
      "forks=%llu faults_injected=%llu preemptions=%llu handovers_checked=%llu yields=%llu "
      "blocking_sections=%llu reports=%llu renames=%llu censuses=%llu ring_checks=%llu "
      "scans_checked=%llu values_checked=%llu quiescent_points=%llu\n",
      prefix, g(figures.ops), g(figures.threads_created), g(figures.threads_joined),
      g(figures.threads_ended), g(figures.domains_started), g(figures.foreign_registrations),
      (unsigned long long)stats.collections, g(figures.forced_collections), g(figures.forks),
      g(figures.faults), g(figures.preemptions), g(figures.handovers_checked), g(figures.yields),
      g(figures.blocking_sections), g(figures.reports), g(figures.renames), g(figures.censuses),
      g(figures.ring_checks), g(figures.scans_checked), g(figures.values_checked),
      g(figures.quiescent_points));
  // Pushes the line out at once, so that it is not lost if the process aborts later.
  fflush(out);
}

void fail(const char *file, int line, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // One report, from the first thread that fails; another waits for the abort.
  static std::atomic<bool> failing{false};
  if (failing.exchange(true))
    for (;;)
      pause();
  fprintf(stderr, "velk_stress: FAILED (seed %llu) at %s:%d: %s\n",
          (unsigned long long)options.seed, file, line, text);
  if (options.pairs || options.perturb) {
    fprintf(stderr,
            "velk_stress: reproduce with: velk_stress_perturbed --seed %llu --seconds %g%s%s%s "
            "--tick-ms %d\n",
            (unsigned long long)options.seed, options.seconds, options.perturb ? " --perturb" : "",
            options.pairs ? " --pairs" : "", options.require_pairs ? " --require-pairs" : "",
            options.tick_msec);
    print_threads(stderr);
    print_pair_table(stderr);
  } else {
    fprintf(stderr, "velk_stress: reproduce with: velk_stress --seed %llu --seconds %g\n",
            (unsigned long long)options.seed, options.seconds);
  }
  print_figures(stderr, "velk_stress: figures so far: ");
  abort();
}

Counts Counts::now() {
  struct velk_live_counts c;
  velk_live_counts(&c);
  // The values are matched by position, so they must stay in the order of the fields of Counts.
  return {c.stat_blocks, c.stacks, c.signal_stacks, c.memprof_threads};
}

std::string Counts::str() const {
  // Large enough for the worst case: the labels take 52 characters and four 64-bit numbers at most
  // 20 each, which makes 133 with the terminator.
  char buf[160];
  snprintf(buf, sizeof buf, "stat_blocks=%ld stacks=%ld signal_stacks=%ld memprof_threads=%ld",
           (long)stat_blocks, (long)stacks, (long)signal_stacks, (long)memprof_threads);
  return buf;
}

void check_value(value v, const char *where) {
  figures.values_checked.fetch_add(1, std::memory_order_relaxed);
  if (!velk_is_valid_value(v))
    STRESS_FAIL("%s: a value the harness holds (0x%lx) is not in the current heap (stale "
                "pointer: a root the collector did not see)",
                where, (unsigned long)v);
}

void check_descriptor(value descr, const char *where) {
  // Validity comes first, because the tag and size tested next are read from the block's header,
  // which a stale pointer may no longer lead to.
  check_value(descr, where);
  STRESS_CHECK(Is_block(descr) && Tag_val(descr) == 0 && Wosize_val(descr) == 3,
               "%s: a descriptor is a block of three fields with tag 0", where);
  STRESS_CHECK(Is_long(Field(descr, 0)) && Long_val(Field(descr, 0)) >= 0,
               "%s: descriptor field 0 is a thread id", where);
  value status = Field(descr, 2);
  check_value(status, where);
  STRESS_CHECK(Is_block(status) && Tag_val(status) == Custom_tag &&
                   Custom_ops_val(status) == &velk_threadstatus_ops,
               "%s: descriptor field 2 is a termination-status block", where);
}

bool status_triggered(value descr) {
  // The custom block's data holds a pointer to the event, not the event itself. The caller must
  // pass a real descriptor; check_domain runs check_descriptor before it gets here.
  st_event ev = *static_cast<st_event *>(Data_custom_val(Field(descr, 2)));
  pthread_mutex_lock(&ev->lock);
  bool s = ev->status;
  pthread_mutex_unlock(&ev->lock);
  return s;
}

velk_thread_t find_record(value descr) {
  velk_thread_t active = thread_table[velk_state->id].active_thread;
  velk_thread_t th = active;
  // The test comes after the step, so a ring of one record, whose next is itself, is still looked
  // at once. The domain must have an active thread.
  do {
    if (th->descr == descr)
      return th;
    th = th->next;
  } while (th != active);
  return nullptr;
}

void note_created(value descr) {
  int dom = velk_state->id;
  velk_thread_t th = find_record(descr);
  STRESS_CHECK(th != nullptr, "domain %d: the record of a thread just created is in the ring", dom);
  intnat id = Long_val(Field(descr, 0));
  DomainModel &m = models[dom];
  std::lock_guard<std::mutex> lock(m.mu);
  STRESS_CHECK(m.live.count(id) == 0 && m.ending.count(id) == 0,
               "domain %d: thread id %ld handed out twice", dom, (long)id);
  m.live[id] = th;
  // A creation starts the tick thread; a cleanup in an allocation's hand-over may stop it again.
  if (thread_table[dom].tick_thread_running != 0)
    m.tick_stopped = false;
}

void check_domain(int dom, const char *where) {
  figures.ring_checks.fetch_add(1, std::memory_order_relaxed);
  velk_thread_table &entry = thread_table[dom];
  velk_thread_t self = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  velk_thread_t active = entry.active_thread;
  STRESS_CHECK(velk_state->id == dom, "%s: the checking thread runs in domain %d", where, dom);
  STRESS_CHECK(active != nullptr, "%s: domain %d has an active thread while a thread runs", where,
               dom);
  STRESS_CHECK(active == self,
               "%s: domain %d: the active record (%p) is the lock holder's own record (%p)", where,
               dom, (void *)active, (void *)self);
  check_occupant(dom, where);
  // Walk the ring both ways.
  size_t n = 0;
  std::unordered_set<intnat> ids_in_ring;
  size_t unknown = 0, known = 0;
  DomainModel &m = models[dom];
  std::lock_guard<std::mutex> lock(m.mu);
  velk_thread_t th = active;
  do {
    STRESS_CHECK(th->next != nullptr && th->prev != nullptr, "%s: domain %d: a record is linked",
                 where, dom);
    STRESS_CHECK(th->next->prev == th, "%s: domain %d: next->prev leads back (record %zu)", where,
                 dom, n);
    STRESS_CHECK(th->prev->next == th, "%s: domain %d: prev->next leads back (record %zu)", where,
                 dom, n);
    STRESS_CHECK(th->domain_id == dom, "%s: domain %d: record %zu belongs to domain %d", where, dom,
                 n, th->domain_id);
    if (th != active) {
      STRESS_CHECK(th->current_stack != nullptr && th->current_stack->magic == VELK_STACK_MAGIC,
                   "%s: domain %d: a waiting record holds a live stack", where, dom);
    }
    if (th->descr == Val_unit) {
      ++unknown; // a creation or registration in progress
    } else {
      check_descriptor(th->descr, where);
      intnat id = Long_val(Field(th->descr, 0));
      STRESS_CHECK(ids_in_ring.insert(id).second, "%s: domain %d: id %ld appears twice in the ring",
                   where, dom, (long)id);
      auto it = m.live.find(id);
      if (it != m.live.end()) {
        STRESS_CHECK(it->second == th, "%s: domain %d: thread %ld has the record it was given",
                     where, dom, (long)id);
        ++known;
        STRESS_CHECK(!status_triggered(th->descr),
                     "%s: domain %d: live thread %ld is not marked terminated", where, dom,
                     (long)id);
      } else if (m.ending.count(id) == 0) {
        ++unknown;
      }
    }
    ++n;
    STRESS_CHECK(n <= 100000, "%s: domain %d: the ring closes", where, dom);
    th = th->next;
  } while (th != active);
  STRESS_CHECK(known == m.live.size(),
               "%s: domain %d: every live thread the harness made is in the ring (%zu of %zu)",
               where, dom, known, m.live.size());
  STRESS_CHECK(unknown <= (size_t)(m.creating + m.registering),
               "%s: domain %d: the ring holds %zu records the harness does not know "
               "(creations in progress %d, registrations %d)",
               where, dom, unknown, m.creating, m.registering);
  // Every waiter has a record in the ring, except native threads that wait for domain 0's lock
  // in order to register.
  uintnat waiters = st_masterlock_waiters(&entry.thread_lock);
  STRESS_CHECK(waiters <= n - 1 + (size_t)m.registering,
               "%s: domain %d: %lu waiters, but only %zu other records in the ring and %d "
               "registrations in progress",
               where, dom, (unsigned long)waiters, n - 1, m.registering);
  if (n > 1 && !m.tick_stopped)
    STRESS_CHECK(entry.tick_thread_running == 1,
                 "%s: domain %d has %zu threads and its tick thread runs", where, dom, n);
}

namespace {

// Runs on the collector for each domain it scans, after the library's own walk.
void scan_check(scanning_action action, scanning_action_flags flags, void *fdata,
                velk_domain_state *domain_state) {
  if (thread_table != nullptr) {
    int dom = domain_state->id;
    STRESS_CHECK(velk_domain_lock_held_by_self_in(dom) != 0,
                 "collection: the collector holds the lock of domain %d, which it scans", dom);
    velk_thread_t active = thread_table[dom].active_thread;
    if (active != nullptr) {
      size_t n = 0;
      velk_thread_t th = active;
      do {
        STRESS_CHECK(th->next->prev == th && th->prev->next == th,
                     "collection: domain %d's ring is consistent both ways", dom);
        STRESS_CHECK(th->domain_id == dom, "collection: domain %d's records are its own", dom);
        STRESS_CHECK(th == active || th->current_stack == nullptr ||
                         th->current_stack->magic == VELK_STACK_MAGIC,
                     "collection: domain %d: a waiting record's stack is alive", dom);
        STRESS_CHECK(th->descr == Val_unit || Is_block(th->descr),
                     "collection: domain %d: a record's descriptor is a block", dom);
        STRESS_CHECK(++n <= 100000, "collection: domain %d's ring closes", dom);
        th = th->next;
      } while (th != active);
    }
    figures.scans_checked.fetch_add(1, std::memory_order_relaxed);
  }
  if (chained_hook != nullptr)
    chained_hook(action, flags, fdata, domain_state);
}

} // namespace

// Call this once only: a second call straight after the first would store scan_check as its own
// chained hook, and it would then call itself without end.
void install_scan_check() {
  // Installed before the library's initialization, which chains it behind its own hook.
  chained_hook = velk_scan_roots_hook.exchange(scan_check);
}

// Points fd 2 at a pipe while f runs and returns what was written. The pipe is read only after f
// has returned, so the output of f must fit in the pipe's buffer.
std::string capture_stderr(const std::function<void()> &f) {
  // One capture at a time in the process: fd 2 is shared.
  static std::mutex capture_mutex;
  std::lock_guard<std::mutex> lock(capture_mutex);
  int fds[2];
  if (pipe(fds) != 0)
    STRESS_FAIL("pipe: %s", strerror(errno));
  // Sends text buffered earlier to the real stderr, so that it does not end up in the capture.
  fflush(stderr);
  int saved = dup(2);
  dup2(fds[1], 2);
  f();
  // Must come before fd 2 is restored, or text of f still in the buffer would miss the pipe.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Restoring fd 2 dropped one write end and this closes the other; read reports end of file only
  // when no write end is open, so the loop below depends on both.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0)
    text.append(buf, (size_t)got);
  close(fds[0]);
  return text;
}

} // namespace stress

// SPDX-License-Identifier: MIT
// The perturbed side of the stress harness: which operations overlapped, the directed rounds
// that make every pair of them overlap, and the witnesses that watch the library's and the
// runtime's points for protocol faults.
//
// Overlaps. Every operation marks its begin and end (op_begin, op_end; the tick thread's
// request, a thread's end, a domain's stop and a collection are marked by the points they pass,
// through the scheduler's observer). in_progress[op] counts the operations of each kind in
// progress; each thread counts its own. At its begin and at its end, an operation looks at the
// counts of every kind less its own thread's: a kind that has one in progress on another thread
// overlapped it. Both ends look, so two operations that overlap are seen by whichever of them
// ends first, even when each began before the other's count reached it. Everything is a relaxed
// atomic: the tracking must not order the threads it watches (ThreadSanitizer would take its
// orderings for the program's own, and miss the races they hide).
//
// Pair rounds. A round names two operations and where each runs (domain 0, a domain spawned for
// the round, a native thread, or the driver for a fault round); an actor for each runs its
// operation in a loop of repetitions, and each repetition begins and ends at a barrier of the
// two (waited for inside a blocking section, so that neither holds its domain meanwhile). The
// round ends when the pair has overlapped, or after a bound of repetitions and time. The
// scheduler's epoch of the round draws its hot points mostly among the points of the two
// operations. Three rounds of more than two follow: the slot-reuse round (a domain stops, a
// higher-id domain spawns into its slot, and the driver collects meanwhile), the contended word
// (collections one after another while an idle domain's backup thread and threads want its
// lock), and forks beside threads that hold the channel's mutex across its flush.
//
// Witnesses (the observer, at the library's and the runtime's points):
//   - mutual exclusion: occupant[d] is the thread that holds domain d's master lock, set when a
//     thread takes it (0 -> self) and cleared when it lets go (self -> 0); either change finding
//     another value fails. Every step of the harness checks that it is the occupant and holds
//     the domain lock (check_occupant).
//   - the domain lock goes with the master lock: the taker and the one that lets go hold it.
//   - the backup thread serves a domain only while no thread of it runs managed code, and is
//     stopped (and joined) by a thread that does not hold the domain's lock, which it may be
//     waiting for.
//   - waiters counts exactly the threads in the master lock's waits: shadow[d], kept at the
//     points inside the waits (all under the lock's mutex), equals waiters at every point where
//     the mutex is held.
//   - one tick thread per domain; no registration hands its domain over half-way, nor joins it
//     without its tick thread running.
//   - liveness (the watchdog, check_liveness): no thread waits for a master lock, or sleeps on a
//     domain word, beyond a generous bound; a master lock is never left free while threads
//     wait for it and nobody takes it; a thread that waits for a collection's end is woken by it;
//     an idle domain's backup thread serves its interrupts; a CPU-bound thread with a waiter is
//     preempted (cpu_stretch); stopping a tick thread does not wait out its sleep
//     (check_run_statistics).
// The observer's state is relaxed atomics and each thread's own notes.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "stress.hpp"
#include "velk_test.hpp"

namespace stress {

namespace {

using steady = std::chrono::steady_clock;

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// ---- Overlaps ------------------------------------------------------------------------------

const char *const op_names[op_count] = {
    "create", "join", "yield", "blocking", "preempt", "tick",    "collect", "end",  "spawn",
    "stop",   "reg",  "unreg", "signal",   "fork",    "cleanup", "report",  "fault"};
const char *const op_short[op_count] = {"cre", "joi", "yie", "blo", "pre", "tic",
                                        "col", "end", "spa", "sto", "reg", "unr",
                                        "sig", "frk", "cln", "rep", "flt"};

std::atomic<bool> tracking{false};
std::atomic<int> in_progress[op_count];
std::atomic<uint64_t> overlaps[op_count][op_count]; // [i][j], i <= j

// Each thread's own: its number (for the occupant words), its operations in progress, its
// hand-overs, and its slot of the thread table below.
struct ThreadSlot;
struct ThreadNote {
  uint32_t me;
  int own[op_count];
  uint64_t handovers;
  uint64_t tick_stop_began;
  uint64_t yield_began; // the domain's acquisitions when this thread's yield let go
  bool registering;     // between its record's linking and its first blocking section
  bool is_tick_thread;
  ThreadSlot *slot;
};
thread_local ThreadNote note;
std::atomic<uint32_t> thread_numbers{0};

// Where each thread is, for the watchdog and the failure report. Two threads may share a slot
// (numbers modulo slot_count): the table can miss a wait, never invent one.
struct ThreadSlot {
  std::atomic<int> tid{0};
  std::atomic<uint32_t> me{0};
  std::atomic<uint32_t> ops{0};
  std::atomic<int> domain{-1};
  std::atomic<uint64_t> ml_wait_since{0};  // waiting for a master lock since (ns), else 0
  std::atomic<uint64_t> dl_sleep_since{0}; // asleep on a domain word since (ns), else 0
  std::atomic<uint64_t> gc_wait_since{0};  // waiting for a collection's end since (ns), else 0
  std::atomic<uint64_t> gc_wait_ended{0};  // ... when collections_ended was this
};
constexpr uint32_t slot_count = 1024;
ThreadSlot thread_slots[slot_count];

ThreadNote &self_note() {
  ThreadNote &n = note;
  if (n.me == 0) {
    n.me = thread_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
    n.slot = &thread_slots[n.me % slot_count];
    n.slot->tid.store(static_cast<int>(gettid()), std::memory_order_relaxed);
    n.slot->me.store(n.me, std::memory_order_relaxed);
    n.slot->ops.store(0, std::memory_order_relaxed);
  }
  return n;
}

void note_overlaps(Op op) {
  ThreadNote &n = self_note();
  int i = static_cast<int>(op);
  for (int j = 0; j < op_count; ++j) {
    int others = in_progress[j].load(std::memory_order_relaxed) - n.own[j];
    if (others > 0) {
      int lo = i < j ? i : j, hi = i < j ? j : i;
      overlaps[lo][hi].fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Begin and end of an operation that is not its thread's own: a signal, sent by one thread and
// handled on another.
void unowned_begin(Op op) {
  in_progress[static_cast<int>(op)].fetch_add(1, std::memory_order_relaxed);
  note_overlaps(op);
}
void unowned_end(Op op) {
  note_overlaps(op);
  in_progress[static_cast<int>(op)].fetch_sub(1, std::memory_order_relaxed);
}

uint64_t overlap_count(Op a, Op b) {
  int i = static_cast<int>(a), j = static_cast<int>(b);
  return overlaps[i < j ? i : j][i < j ? j : i].load(std::memory_order_relaxed);
}

// A fault round needs the driver's domain to itself and counts every native block: only what
// allocates nothing of the runtime's can run beside it, in another domain.
bool may_overlap_a_fault(Op op) {
  switch (op) {
  case Op::yield:
  case Op::blocking:
  case Op::preempt:
  case Op::tick:
  case Op::collect:
  case Op::signal:
    return true;
  default:
    return false;
  }
}

bool pair_required(Op a, Op b) {
  if (a == Op::fault && b == Op::fault)
    return false; // one driver
  if (a == Op::fault)
    return may_overlap_a_fault(b);
  if (b == Op::fault)
    return may_overlap_a_fault(a);
  return true;
}

// ---- The witnesses --------------------------------------------------------------------------

std::atomic<uint32_t> occupant[max_domains];
std::atomic<bool> bt_serving[max_domains];
std::atomic<int> shadow_waiters[max_domains];
std::atomic<uint64_t> acquisitions[max_domains];
// When each domain's slot was last marked not live (the slot-reuse round).
std::atomic<uint64_t> stop_ended[max_domains];
// When a collector last took and gave back each domain's lock, and when a spawn last reset it.
std::atomic<uint64_t> collector_took[max_domains];
std::atomic<uint64_t> collector_gave[max_domains];
std::atomic<uint64_t> slot_reset[max_domains];
// How long stopping a tick thread took: counts by power of two of microseconds.
std::atomic<uint64_t> tick_stops[32];
// Threads asleep on each domain's word, and the most there have been at once.
std::atomic<int> word_sleepers[max_domains];
std::atomic<int> most_word_sleepers{0};
// Tick threads of each domain, from their first point to their last.
std::atomic<int> tick_threads[max_domains];
// When the interrupt pending in each domain was requested (0: none), and since when the domain
// has been marked outside managed code (0: it is not). In a forked child, which has no backup
// thread, the witness they serve is off.
std::atomic<uint64_t> interrupt_since[max_domains];
std::atomic<uint64_t> outside_since[max_domains];
// The tick's later requests that found it still pending, the domain outside all along and no
// collection in the way; and how many collections had ended when it was asked for.
std::atomic<int> interrupt_unserved[max_domains];
std::atomic<uint64_t> interrupt_collections[max_domains];
// How often the tick's next request found the last one unserved (the domain outside all along,
// no collection in the way), and the longest run of such requests.
std::atomic<uint64_t> unserved_requests{0};
std::atomic<int> longest_unserved{0};
std::atomic<bool> in_fork_child{false};
// Collections that have cleared their pending mark (each wakes every thread waiting for it), and
// when the last of them did so (by their number modulo 64).
std::atomic<uint64_t> collections_ended{0};
std::atomic<uint64_t> collection_end_times[64];
// The longest a thread took to come out of its wait after the collection that woke it ended.
std::atomic<uint64_t> longest_gc_wake_ns{0};

std::atomic<uint64_t> signals_handled{0};
std::atomic<int> signals_in_flight{0};

int bound_domain() {
  velk_domain_state *s = velk_state;
  return s != nullptr && s->id >= 0 && s->id < max_domains ? s->id : -1;
}

uintnat waiters_of(int dom) {
  return thread_table[dom].thread_lock.waiters.load(std::memory_order_relaxed);
}

void check_waiters(int dom, const char *where) {
  int shadow = shadow_waiters[dom].load(std::memory_order_relaxed);
  uintnat counted = waiters_of(dom);
  if (static_cast<uintnat>(shadow) != counted)
    STRESS_FAIL("waiters: domain %d counts %lu waiters at %s, but %d threads are inside the "
                "master lock's waits",
                dom, (unsigned long)counted, where, shadow);
}

// The calling thread takes domain `dom`'s master lock (it holds the mutex and the domain lock).
void took_master_lock(ThreadNote &n, int dom, const char *where) {
  uint32_t expected = 0;
  if (!occupant[dom].compare_exchange_strong(expected, n.me, std::memory_order_relaxed))
    STRESS_FAIL("mutual exclusion: thread %u takes the master lock of domain %d (%s) while "
                "thread %u holds it",
                n.me, dom, where, expected);
  if (velk_domain_lock_held_by_self() == 0)
    STRESS_FAIL("domain lock: thread %u holds the master lock of domain %d (%s) without its "
                "domain lock",
                n.me, dom, where);
  if (bt_serving[dom].load(std::memory_order_relaxed))
    STRESS_FAIL("mutual exclusion: thread %u takes the master lock of domain %d (%s) while its "
                "backup thread serves it",
                n.me, dom, where);
  acquisitions[dom].fetch_add(1, std::memory_order_relaxed);
  n.slot->ml_wait_since.store(0, std::memory_order_relaxed);
  n.slot->domain.store(dom, std::memory_order_relaxed);
  check_waiters(dom, where);
}

void lets_go_of_master_lock(ThreadNote &n, int dom, const char *where) {
  uint32_t expected = n.me;
  if (!occupant[dom].compare_exchange_strong(expected, 0, std::memory_order_relaxed))
    STRESS_FAIL("mutual exclusion: thread %u lets go of the master lock of domain %d (%s), "
                "which thread %u holds",
                n.me, dom, where, expected);
  if (velk_domain_lock_held_by_self() == 0)
    STRESS_FAIL("domain lock: thread %u lets go of the master lock of domain %d (%s) without "
                "holding its domain lock",
                n.me, dom, where);
}

// An interrupt pending in domain `dom` while the domain is outside managed code is its backup
// thread's to serve, at once: unless a collection holds the domain's lock meanwhile, a thread
// that brings the domain back (`by_request` false) or the tick's next requests (true) find it
// served. A collection that ended since the request, or one in progress, excuses it.
void check_backup_thread_served(int dom, bool by_request) {
  if (in_fork_child.load(std::memory_order_relaxed))
    return;
  uint64_t asked = interrupt_since[dom].load(std::memory_order_relaxed);
  uint64_t outside = outside_since[dom].load(std::memory_order_relaxed);
  if (asked == 0 || outside == 0)
    return;
  uintnat flags = velk_domain_flags(dom);
  if ((flags & (VELK_DOMAIN_OUTSIDE | VELK_DOMAIN_INTERRUPT)) !=
          (VELK_DOMAIN_OUTSIDE | VELK_DOMAIN_INTERRUPT) ||
      collections_ended.load(std::memory_order_relaxed) !=
          interrupt_collections[dom].load(std::memory_order_relaxed) ||
      in_progress[static_cast<int>(Op::collect)].load(std::memory_order_relaxed) != 0)
    return;
  uint64_t now = now_ns(), since = asked > outside ? asked : outside;
  if (by_request) {
    // Outside all along since before the request: three periods unserved.
    if (outside >= asked)
      return;
    int run = interrupt_unserved[dom].fetch_add(1, std::memory_order_relaxed) + 1;
    unserved_requests.fetch_add(1, std::memory_order_relaxed);
    if (run > longest_unserved.load(std::memory_order_relaxed))
      longest_unserved.store(run, std::memory_order_relaxed);
    if (run >= 3 * slowness)
      STRESS_FAIL("backup thread: an interrupt asked of domain %d while it was outside managed "
                  "code is still unserved %d tick periods later",
                  dom, 3 * slowness);
    return;
  }
  const uint64_t bound = 100ULL * slowness * 1000000ULL;
  if (now > since && now - since > bound)
    STRESS_FAIL("backup thread: an interrupt asked of domain %d while it was outside managed "
                "code has waited %.0f ms unserved",
                dom, (double)(now - since) / 1e6);
}

// A thread that waits for the end of a collection is woken by the first that ends after its wait
// began (collections end one at a time, under gc_mutex): if that end is long past and the thread
// still waits, its wake-up was lost. Looked at when a collection begins and by the watchdog.
void check_collection_waits() {
  uint64_t ended = collections_ended.load(std::memory_order_relaxed);
  uint64_t now = now_ns();
  const uint64_t bound = 20ULL * slowness * 1000000ULL;
  for (ThreadSlot &slot : thread_slots) {
    uint64_t since = slot.gc_wait_since.load(std::memory_order_relaxed);
    uint64_t before = slot.gc_wait_ended.load(std::memory_order_relaxed);
    if (since == 0 || before + 1 > ended || ended - before >= 64)
      continue;
    uint64_t woken_at = collection_end_times[(before + 1) % 64].load(std::memory_order_relaxed);
    if (woken_at > since && now > woken_at && now - woken_at > bound &&
        slot.gc_wait_since.load(std::memory_order_relaxed) == since)
      STRESS_FAIL("liveness: thread %u waits for the end of a collection that ended %.0f ms ago "
                  "(a lost wake-up)",
                  slot.me.load(std::memory_order_relaxed), (double)(now - woken_at) / 1e6);
  }
}

void observe(velk_perturb_point point, uintnat arg, void *) {
  ThreadNote &n = self_note();
  switch (point) {
  // Operations marked by their points.
  case VELK_PP_TICK_REQUEST:
    op_begin(Op::tick);
    break;
  case VELK_PP_TICK_REQUESTED:
    op_end(Op::tick);
    break;
  case VELK_PP_END_BEGIN:
    op_begin(Op::end);
    break;
  case VELK_PP_END_DONE:
    op_end(Op::end);
    break;
  case VELK_PP_GC_BEGIN:
    op_begin(Op::collect);
    break;
  case VELK_PP_GC_END:
    op_end(Op::collect);
    break;
  case VELK_PP_GC_TOOK:
    if (arg < max_domains)
      collector_took[arg].store(now_ns(), std::memory_order_relaxed);
    break;
  case VELK_PP_GC_GIVE_BACK:
    if (arg < max_domains)
      collector_gave[arg].store(now_ns(), std::memory_order_relaxed);
    break;
  case VELK_PP_SPAWN_RESET:
    if (arg < max_domains)
      slot_reset[arg].store(now_ns(), std::memory_order_relaxed);
    break;
  case VELK_PP_DOM_STOP:
    op_begin(Op::stop);
    break;
  case VELK_PP_DOM_ENDED:
    op_end(Op::stop);
    if (arg < max_domains) {
      stop_ended[arg].store(now_ns(), std::memory_order_relaxed);
      interrupt_since[arg].store(0, std::memory_order_relaxed);
      outside_since[arg].store(0, std::memory_order_relaxed);
    }
    break;

  // The master lock.
  case VELK_PP_ML_ACQUIRE:
    if (n.slot->ml_wait_since.load(std::memory_order_relaxed) == 0) {
      n.slot->domain.store(bound_domain(), std::memory_order_relaxed);
      n.slot->ml_wait_since.store(now_ns(), std::memory_order_relaxed);
    }
    break;
  case VELK_PP_ML_COUNT:
    if (int dom = bound_domain(); dom >= 0)
      shadow_waiters[dom].fetch_add(1, std::memory_order_relaxed);
    break;
  case VELK_PP_ML_WOKEN:
    if (int dom = bound_domain(); dom >= 0)
      shadow_waiters[dom].fetch_sub(1, std::memory_order_relaxed);
    break;
  case VELK_PP_ML_HELD:
    if (int dom = bound_domain(); dom >= 0)
      took_master_lock(n, dom, "acquire");
    break;
  case VELK_PP_ML_RELEASING:
    if (int dom = bound_domain(); dom >= 0) {
      lets_go_of_master_lock(n, dom, "release");
      check_waiters(dom, "release");
    }
    break;
  case VELK_PP_ML_INIT:
    // A domain starts in the slot, or a forked child makes its lock anew: the calling thread
    // holds it, and nobody waits.
    if (int dom = bound_domain(); dom >= 0) {
      occupant[dom].store(n.me, std::memory_order_relaxed);
      shadow_waiters[dom].store(0, std::memory_order_relaxed);
      bt_serving[dom].store(false, std::memory_order_relaxed);
    }
    break;
  case VELK_PP_STOP_FREE:
    // The stopping domain's own thread lets go for good (its master lock stays busy).
    if (int dom = bound_domain(); dom >= 0)
      lets_go_of_master_lock(n, dom, "domain stop");
    break;
  case VELK_PP_YIELD_TEST:
    if (int dom = bound_domain(); dom >= 0)
      check_waiters(dom, "yield");
    break;
  case VELK_PP_YIELD_HANDING:
    if (int dom = bound_domain(); dom >= 0) {
      if (n.registering)
        STRESS_FAIL("registration: thread %u hands domain %d over in the middle of its "
                    "registration",
                    n.me, dom);
      lets_go_of_master_lock(n, dom, "yield");
      n.yield_began = acquisitions[dom].load(std::memory_order_relaxed);
      n.slot->ml_wait_since.store(now_ns(), std::memory_order_relaxed);
    }
    break;
  case VELK_PP_REG_BEGIN:
    n.registering = false;
    break;
  case VELK_PP_REG_LINKED:
    n.registering = true;
    // The holder's own field: a registration starts domain 0's tick thread with the master lock
    // held, and keeps the lock until here, so no cleanup can have stopped it in between.
    if (thread_table[0].tick_thread_running == 0)
      STRESS_FAIL("registration: thread %u joins domain 0, whose tick thread does not run", n.me);
    break;
  case VELK_PP_REG_DONE:
    n.registering = false;
    break;
  case VELK_PP_YIELD_SIGNAL:
    // After the yielder counted itself among the waiters.
    if (int dom = bound_domain(); dom >= 0)
      shadow_waiters[dom].fetch_add(1, std::memory_order_relaxed);
    break;
  case VELK_PP_YIELD_HELD:
    // After the yielder uncounted itself. A hand-over: another thread took the lock meanwhile.
    if (int dom = bound_domain(); dom >= 0) {
      shadow_waiters[dom].fetch_sub(1, std::memory_order_relaxed);
      if (acquisitions[dom].load(std::memory_order_relaxed) != n.yield_began)
        ++n.handovers;
      took_master_lock(n, dom, "yield");
    }
    break;
  case VELK_PP_YIELD_RETAKEN:
    // The observed yield: away from the lock, the yielder was not counted among the waiters
    // (its wait, if any, passed ML_COUNT and ML_WOKEN).
    if (int dom = bound_domain(); dom >= 0) {
      if (acquisitions[dom].load(std::memory_order_relaxed) != n.yield_began)
        ++n.handovers;
      took_master_lock(n, dom, "observed yield");
    }
    break;
  case VELK_PP_FORK_REINIT:
    if (int dom = bound_domain(); dom >= 0)
      occupant[dom].store(n.me, std::memory_order_relaxed);
    break;

  // The backup thread.
  case VELK_PP_BT_SERVE:
    if (arg < max_domains) {
      interrupt_since[arg].store(0, std::memory_order_relaxed);
      bt_serving[arg].store(true, std::memory_order_relaxed);
      if (uint32_t holder = occupant[arg].load(std::memory_order_relaxed); holder != 0)
        STRESS_FAIL("mutual exclusion: the backup thread of domain %d serves it while thread %u "
                    "holds its master lock",
                    (int)arg, holder);
    }
    break;
  case VELK_PP_BT_SERVED:
    if (arg < max_domains)
      bt_serving[arg].store(false, std::memory_order_relaxed);
    break;
  case VELK_PP_BT_STOP:
    // Before the join: a backup thread woken by a request while a mark made without the lock set
    // the cue waits for the lock, and its joiner would wait for it for ever.
    if (arg < max_domains && velk_domain_lock_held_by_self_in(static_cast<int>(arg)) != 0)
      STRESS_FAIL("backup thread: thread %u stops the backup thread of domain %d while it holds "
                  "that domain's lock",
                  n.me, (int)arg);
    break;

  // The tick threads: one per domain at most.
  case VELK_PP_TICK_LOOK:
    if (!n.is_tick_thread) {
      n.is_tick_thread = true;
      if (int dom = bound_domain(); dom >= 0)
        if (int others = tick_threads[dom].fetch_add(1, std::memory_order_relaxed); others != 0)
          STRESS_FAIL("tick threads: domain %d has %d tick threads", dom, others + 1);
    }
    break;
  case VELK_PP_TICK_END:
    if (int dom = bound_domain(); dom >= 0)
      tick_threads[dom].fetch_sub(1, std::memory_order_relaxed);
    break;
  case VELK_PP_FORK_CHILD:
    // The child's only thread: the parent's other threads, their waits, its tick and backup
    // threads are not here.
    in_fork_child.store(true, std::memory_order_relaxed);
    for (std::atomic<int> &t : tick_threads)
      t.store(0, std::memory_order_relaxed);
    for (ThreadSlot &slot : thread_slots)
      if (&slot != n.slot) {
        slot.ml_wait_since.store(0, std::memory_order_relaxed);
        slot.dl_sleep_since.store(0, std::memory_order_relaxed);
        slot.gc_wait_since.store(0, std::memory_order_relaxed);
        slot.ops.store(0, std::memory_order_relaxed);
      }
    break;

  // Interrupts asked for while a domain is outside managed code: its backup thread serves them.
  case VELK_PP_INTERRUPT_REQUEST:
    // Before the request's own change: a request already pending keeps its time.
    if (arg < max_domains) {
      if ((velk_domain_flags(static_cast<int>(arg)) & VELK_DOMAIN_INTERRUPT) == 0) {
        interrupt_since[arg].store(now_ns(), std::memory_order_relaxed);
        interrupt_collections[arg].store(collections_ended.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
        interrupt_unserved[arg].store(0, std::memory_order_relaxed);
      } else {
        check_backup_thread_served(static_cast<int>(arg), true);
      }
    }
    break;
  case VELK_PP_SP_INTERRUPT_TAKEN:
    if (arg < max_domains)
      interrupt_since[arg].store(0, std::memory_order_relaxed);
    break;
  case VELK_PP_BT_EXIT:
    if (arg < max_domains)
      outside_since[arg].store(now_ns(), std::memory_order_relaxed);
    break;
  case VELK_PP_BT_ENTER:
    if (arg < max_domains) {
      check_backup_thread_served(static_cast<int>(arg), false);
      outside_since[arg].store(0, std::memory_order_relaxed);
    }
    break;

  // Waits for a collection's end.
  case VELK_PP_SP_GC_WAIT:
    n.slot->gc_wait_ended.store(collections_ended.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
    n.slot->gc_wait_since.store(now_ns(), std::memory_order_relaxed);
    break;
  case VELK_PP_SP_GC_WOKEN: {
    uint64_t before = n.slot->gc_wait_ended.load(std::memory_order_relaxed);
    uint64_t ended = collections_ended.load(std::memory_order_relaxed);
    if (ended > before && ended - before < 64) {
      uint64_t woken_at = collection_end_times[(before + 1) % 64].load(std::memory_order_relaxed);
      uint64_t now = now_ns();
      if (now > woken_at && now - woken_at > longest_gc_wake_ns.load(std::memory_order_relaxed))
        longest_gc_wake_ns.store(now - woken_at, std::memory_order_relaxed);
    }
    n.slot->gc_wait_since.store(0, std::memory_order_relaxed);
    break;
  }
  case VELK_PP_GC_DONE: {
    uint64_t number = collections_ended.load(std::memory_order_relaxed) + 1;
    collection_end_times[number % 64].store(now_ns(), std::memory_order_relaxed);
    collections_ended.store(number, std::memory_order_relaxed);
    break;
  }
  case VELK_PP_GC_PENDING:
    check_collection_waits();
    break;

  // The domain lock's sleeps.
  case VELK_PP_DL_SLEEP:
    n.slot->dl_sleep_since.store(now_ns(), std::memory_order_relaxed);
    if (arg < max_domains) {
      int now = word_sleepers[arg].fetch_add(1, std::memory_order_relaxed) + 1;
      if (now > most_word_sleepers.load(std::memory_order_relaxed))
        most_word_sleepers.store(now, std::memory_order_relaxed);
    }
    break;
  case VELK_PP_DL_WOKEN:
    n.slot->dl_sleep_since.store(0, std::memory_order_relaxed);
    if (arg < max_domains)
      word_sleepers[arg].fetch_sub(1, std::memory_order_relaxed);
    break;

  // Stopping a tick thread.
  case VELK_PP_TICK_STOP:
    n.tick_stop_began = now_ns();
    break;
  case VELK_PP_TICK_JOINED:
    if (n.tick_stop_began != 0) {
      uint64_t us = (now_ns() - n.tick_stop_began) / 1000;
      int bucket = 0;
      while (bucket < 31 && (1ULL << (bucket + 1)) <= us)
        ++bucket;
      tick_stops[bucket].fetch_add(1, std::memory_order_relaxed);
      n.tick_stop_began = 0;
    }
    break;
  default:
    break;
  }
}

// ---- Signals -------------------------------------------------------------------------------

// The managed handler of SIGUSR1: it runs at a safepoint of whichever domain gets there first,
// holding that domain's lock, and allocates.
value signal_handler(value) {
  STRESS_CHECK(velk_domain_lock_held_by_self() != 0,
               "a signal's managed handler runs holding its domain's lock");
  value block = velk_alloc_3(0, Val_long(1), Val_long(2), Val_long(3));
  STRESS_CHECK(Field(block, 2) == Val_long(3), "a signal handler's allocation holds its values");
  for (int n = signals_in_flight.exchange(0, std::memory_order_relaxed); n > 0; --n)
    unowned_end(Op::signal);
  signals_handled.fetch_add(1, std::memory_order_relaxed);
  return Val_unit;
}

// ---- The scheduler's epochs -------------------------------------------------------------------

// The points where each operation's windows are, among which a round draws its hot points.
std::vector<velk_perturb_point> points_of(Op op) {
  switch (op) {
  case Op::create:
    return {VELK_PP_THREAD_NEW, VELK_PP_TICK_CREATE, VELK_PP_THREAD_START, VELK_PP_THREAD_STARTED,
            VELK_PP_ML_COUNT};
  case Op::join:
    return {VELK_PP_THREAD_JOIN, VELK_PP_EV_WAIT,    VELK_PP_EV_SLEEP,
            VELK_PP_EV_WOKEN,    VELK_PP_ENTER_HOOK, VELK_PP_LEAVE_HOOK};
  case Op::yield:
    return {VELK_PP_YIELD_FAST,   VELK_PP_YIELD_TEST,       VELK_PP_YIELD_HANDING,
            VELK_PP_YIELD_SIGNAL, VELK_PP_YIELD_RELEASE_DL, VELK_PP_YIELD_WAIT,
            VELK_PP_YIELD_WOKEN,  VELK_PP_YIELD_HELD,       VELK_PP_ML_WAIT,
            VELK_PP_YIELD_RETAKEN};
  case Op::blocking:
    return {VELK_PP_ENTER_BLOCKING, VELK_PP_ENTER_HOOK, VELK_PP_ML_RELEASING,
            VELK_PP_ML_BT_RELEASE,  VELK_PP_BT_EXIT,    VELK_PP_LEAVE_HOOK,
            VELK_PP_ML_BT_ACQUIRE,  VELK_PP_BT_ENTER,   VELK_PP_DL_TAKE,
            VELK_PP_ML_SIGNAL,      VELK_PP_ML_BUSY};
  case Op::preempt:
    return {VELK_PP_INT_HOOK, VELK_PP_SP_INTERRUPT, VELK_PP_YIELD_FAST, VELK_PP_YIELD_HANDING,
            VELK_PP_TICK_REQUEST};
  case Op::tick:
    return {VELK_PP_TICK_LOOK, VELK_PP_TICK_REQUEST, VELK_PP_TICK_REQUESTED,
            VELK_PP_INTERRUPT_REQUEST, VELK_PP_BT_WAKE};
  case Op::collect:
    return {VELK_PP_GC_BEGIN,   VELK_PP_GC_PENDING, VELK_PP_GC_SNAPSHOT, VELK_PP_GC_TAKE,
            VELK_PP_GC_TOOK,    VELK_PP_GC_COPY,    VELK_PP_GC_DONE,     VELK_PP_GC_GIVE_BACK,
            VELK_PP_SP_GC_LOOK, VELK_PP_SP_JOIN_GC, VELK_PP_SP_JOINED_GC};
  case Op::end:
    return {VELK_PP_END_BEGIN, VELK_PP_END_TERMINATE, VELK_PP_END_UNLINK, VELK_PP_END_RELEASE,
            VELK_PP_END_DONE,  VELK_PP_EV_BROADCAST,  VELK_PP_TICK_STOP,  VELK_PP_ML_RELEASED};
  case Op::spawn:
    return {VELK_PP_SPAWN_SLOT, VELK_PP_SPAWN_LIVE, VELK_PP_DOM_START, VELK_PP_DOMAIN_INIT,
            VELK_PP_ML_INIT};
  case Op::stop:
    return {VELK_PP_DOM_STOP,  VELK_PP_STOP_JOIN,        VELK_PP_STOP_TERMINATE, VELK_PP_STOP_RESET,
            VELK_PP_STOP_FREE, VELK_PP_DOM_LAST_RELEASE, VELK_PP_DOM_RELEASED,   VELK_PP_DOM_UNLIVE,
            VELK_PP_DOM_ENDED, VELK_PP_BT_STOP};
  case Op::reg:
    return {VELK_PP_REG_BEGIN,      VELK_PP_REG_ACQUIRE, VELK_PP_REG_LINKED,
            VELK_PP_REG_DESCRIPTOR, VELK_PP_REG_DONE,    VELK_PP_TICK_CREATE};
  case Op::unreg:
    return {VELK_PP_UNREG_BEGIN, VELK_PP_UNREG_DETACH, VELK_PP_LEAVE_HOOK, VELK_PP_END_BEGIN,
            VELK_PP_END_RELEASE};
  case Op::signal:
    return {VELK_PP_SET_ACTION_PENDING, VELK_PP_SP_ACTION, VELK_PP_SIGNAL_HANDLERS};
  case Op::fork:
    return {VELK_PP_FORK, VELK_PP_FORK_CHILD, VELK_PP_FORK_REINIT, VELK_PP_FORK_REINIT_LOCKS,
            VELK_PP_DL_RESET};
  case Op::cleanup:
    return {VELK_PP_TICK_STOP, VELK_PP_TICK_JOIN, VELK_PP_TICK_JOINED, VELK_PP_TICK_LOOK};
  case Op::report:
    return {VELK_PP_CHANNEL_FLUSH};
  case Op::fault:
    return {VELK_PP_THREAD_NEW, VELK_PP_TICK_CREATE};
  case Op::count:
    break;
  }
  return {};
}

// Epochs are numbered apart: random epochs from 0, rounds from 2^32.
uint64_t round_number = 0;

void begin_round_epoch(std::initializer_list<Op> ops) {
  if (!options.perturb)
    return;
  std::vector<velk_perturb_point> candidates;
  for (Op op : ops) {
    std::vector<velk_perturb_point> p = points_of(op);
    candidates.insert(candidates.end(), p.begin(), p.end());
  }
  velk_perturb_epoch((1ULL << 32) + round_number, candidates.data(), candidates.size());
}

// ---- Actors ---------------------------------------------------------------------------------

// Where an actor runs.
enum class Place { domain0, domain1, native, driver };

const char *place_name(Place place) {
  switch (place) {
  case Place::domain0:
    return "domain 0";
  case Place::domain1:
    return "a spawned domain";
  case Place::native:
    return "a native thread";
  case Place::driver:
    return "the driver";
  }
  return "?";
}

struct Round;

// What an actor keeps from one repetition to the next, and for the round.
// The descriptors it holds are in its signature's slots for children, which are roots.
struct ActorState {
  explicit ActorState(Signature *sig)
      : contender_descr(sig != nullptr ? &sig->kid_slot(0) : nullptr),
        target_descr(sig != nullptr ? &sig->kid_slot(1) : nullptr) {}
  // A thread of the actor's domain that keeps waiting for its master lock (yields and
  // preemptions need somebody to give way to; it also starts the domain's tick thread).
  TaskPtr contender;
  value *contender_descr;
  std::shared_ptr<std::atomic<bool>> contender_stop;
  // A thread or a domain made for the repetition.
  TaskPtr target;
  value *target_descr;
  std::shared_ptr<velk::test::Event> release;
  velk_domain_handle *domain = nullptr;
  intnat registered_id = -1;
};

// The thread that both actors of a join/join round join: its first actor's, named here (a
// generational global root, read by the second actor after their barrier).
value shared_join_target = Val_unit;

struct Round {
  Op ops[2];
  Place places[2];
  std::atomic<pthread_t> threads[2];
  bool shared_join = false; // a join/join round: both join one thread
  int reps = 0;
  int min_reps = 1;
  int max_reps = 30;
  steady::time_point limit;
  bool last = false; // written by the barrier's completion, read after the barrier
  bool starting = true;
  struct Completion {
    Round *round;
    void operator()() noexcept {
      Round &r = *round;
      // Phases alternate: the start of a repetition, then its end. At a start, decide whether
      // this repetition is the last.
      if (r.starting) {
        ++r.reps;
        bool seen = overlap_count(r.ops[0], r.ops[1]) > 0;
        r.last = r.reps >= r.max_reps || steady::now() > r.limit || (seen && r.reps >= r.min_reps);
      }
      r.starting = !r.starting;
    }
  };
  std::barrier<Completion> barrier{2, Completion{this}};
};

// A worker of the calling thread's domain that runs `body`.
value start_worker(TaskPtr &task, std::function<void(Signature &)> body) {
  task = std::make_shared<Task>();
  task->depth = max_depth;
  task->body = std::move(body);
  value descr = spawn_worker(task);
  STRESS_CHECK(descr != Val_unit, "a pair round's thread is made");
  return descr;
}

// Started before the round's first barrier: what its start makes (a signal stack) is made before
// a fault round counts what is alive.
void start_contender(ActorState &st) {
  st.contender_stop = std::make_shared<std::atomic<bool>>(false);
  auto stop = st.contender_stop;
  auto started = std::make_shared<velk::test::Event>();
  *st.contender_descr = start_worker(st.contender, [stop, started](Signature &sig) {
    started->set();
    while (!stop->load(std::memory_order_relaxed)) {
      {
        OpScope op(Op::blocking);
        velk::Blocking section;
        sched_yield();
      }
      sig.after_handover("contender");
    }
  });
  STRESS_CHECK(started->wait_blocking(std::chrono::seconds(60)),
               "a pair round's contending thread starts");
}

void stop_contender(ActorState &st) {
  if (!st.contender)
    return;
  st.contender_stop->store(true, std::memory_order_relaxed);
  join_task(*st.contender_descr, st.contender);
  *st.contender_descr = Val_unit;
  st.contender.reset();
}

// A thread of the caller's domain that waits for `release`, then ends.
void start_waiting_thread(ActorState &st) {
  st.release = std::make_shared<velk::test::Event>();
  auto release = st.release;
  *st.target_descr = start_worker(st.target, [release](Signature &sig) {
    STRESS_CHECK(release->wait_blocking(std::chrono::seconds(60)),
                 "a pair round's waiting thread is released");
    sig.after_handover("released");
  });
}

void join_target(ActorState &st) {
  join_task(*st.target_descr, st.target);
  *st.target_descr = Val_unit;
  st.target.reset();
}

velk_domain_handle *spawn_trivial_domain() {
  value clos = velk::closure([](value) { return Val_unit; });
  OpScope op(Op::spawn);
  return velk_domain_spawn(clos);
}

// A domain whose thread waits for `release`, then ends (its stop is the operation).
void spawn_waiting_domain(ActorState &st) {
  st.release = std::make_shared<velk::test::Event>();
  auto release = st.release;
  value clos = velk::closure([release](value) {
    STRESS_CHECK(release->wait_blocking(std::chrono::seconds(60)),
                 "a pair round's waiting domain is released");
    return Val_unit;
  });
  OpScope op(Op::spawn);
  st.domain = velk_domain_spawn(clos);
}

void register_native(ActorState &st) {
  {
    std::lock_guard<std::mutex> lock(models[0].mu);
    models[0].registering++;
  }
  intnat floor = id_floor();
  int r;
  {
    OpScope op(Op::reg);
    r = velk_c_thread_register();
  }
  STRESS_CHECK(r == 1, "a native thread of a pair round registers");
  velk_leave_blocking_section();
  st.registered_id = note_registered_id(floor, "velk_c_thread_register");
  auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  {
    std::lock_guard<std::mutex> lock(models[0].mu);
    models[0].registering--;
    models[0].live[st.registered_id] = th;
    if (thread_table[0].tick_thread_running != 0)
      models[0].tick_stopped = false;
  }
  figures.foreign_registrations.fetch_add(1, std::memory_order_relaxed);
  check_domain(0, "registered thread of a pair round");
  velk_enter_blocking_section();
}

void unregister_native(ActorState &st) {
  velk_leave_blocking_section();
  check_domain(0, "registered thread of a pair round, unregistering");
  mark_ending(0, st.registered_id);
  velk_enter_blocking_section();
  int r;
  {
    OpScope op(Op::unreg);
    r = velk_c_thread_unregister();
  }
  STRESS_CHECK(r == 1, "a registered native thread of a pair round unregisters");
  std::lock_guard<std::mutex> lock(models[0].mu);
  models[0].ending.erase(st.registered_id);
}

void fork_in_round(Signature &sig) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = -1;
  velk__roots_block *head = velk_state->local_roots;
  std::string raised = velk::test::raised_text([&] {
    OpScope op(Op::fork);
    pid = velk_fork();
  });
  if (!raised.empty()) {
    STRESS_CHECK(raised == fork_refused_text, "a fork is refused only for running domains: %s",
                 raised.c_str());
    return;
  }
  if (pid == 0) {
    // The other threads of the round may have held the harness's own mutexes.
    fork_child(sig, head, 0, false);
    _exit(0);
  }
  STRESS_CHECK(pid > 0, "fork: %s", strerror(errno));
  int status = wait_for_child(pid);
  STRESS_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "a forked child of a pair round checked out (status 0x%x)", status);
  figures.forks.fetch_add(1, std::memory_order_relaxed);
}

// Before the repetitions: what the operation needs for the whole round.
void setup_actor(Op op, ActorState &st) {
  switch (op) {
  case Op::yield:
  case Op::preempt:
  case Op::tick:
    start_contender(st);
    break;
  default:
    break;
  }
}

void teardown_actor(ActorState &st) {
  stop_contender(st);
}

// Before a repetition's barrier.
void prepare(Round &r, int i, Op op, ActorState &st) {
  switch (op) {
  case Op::join:
    if (r.shared_join && i == 1)
      break; // joins the first actor's thread
    start_waiting_thread(st);
    if (r.shared_join)
      velk_modify_generational_global_root(&shared_join_target, *st.target_descr);
    break;
  case Op::end:
    start_waiting_thread(st);
    break;
  case Op::stop:
    spawn_waiting_domain(st);
    break;
  case Op::unreg:
    register_native(st);
    break;
  default:
    break;
  }
}

// The operation itself, between the barriers; and what it leaves to undo.
void perform(Round &r, int i, Op op, ActorState &st, Signature *sig, std::mt19937_64 &rng,
             pthread_t partner, const PairHooks &hooks) {
  if (op == Op::join && r.shared_join && i == 1) {
    // Two joiners of one thread, from two domains (or one): its end must wake both.
    *st.target_descr = shared_join_target;
    {
      OpScope scope(Op::join);
      velk_thread_join(*st.target_descr);
    }
    STRESS_CHECK(status_triggered(*st.target_descr),
                 "a second joiner of a thread returns once the thread has ended");
    *st.target_descr = Val_unit;
    figures.threads_joined.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (op) {
  case Op::create: {
    TaskPtr task;
    sig->kid_slot(2) = start_worker(task, [](Signature &) {});
    join_task(sig->kid(2), task);
    sig->kid_slot(2) = Val_unit;
    break;
  }
  case Op::join:
  case Op::end:
    st.release->set();
    join_target(st);
    break;
  case Op::yield:
    for (int i = 0; i < 3; ++i) {
      {
        OpScope scope(Op::yield);
        velk_thread_yield(Val_unit);
      }
      figures.yields.fetch_add(1, std::memory_order_relaxed);
      sig->after_handover("yield");
    }
    break;
  case Op::blocking:
    for (int i = 0; i < 3; ++i) {
      {
        OpScope scope(Op::blocking);
        velk::Blocking section;
        sched_yield();
      }
      figures.blocking_sections.fetch_add(1, std::memory_order_relaxed);
      sig->after_handover("blocking section");
    }
    break;
  case Op::preempt:
    cpu_stretch(*sig);
    break;
  case Op::tick:
    break;
  case Op::collect:
    velk_gc_collect();
    figures.forced_collections.fetch_add(1, std::memory_order_relaxed);
    sig->verify("collection");
    break;
  case Op::spawn: {
    velk_domain_handle *h = spawn_trivial_domain();
    figures.domains_started.fetch_add(1, std::memory_order_relaxed);
    velk_domain_join(h);
    break;
  }
  case Op::stop:
    st.release->set();
    figures.domains_started.fetch_add(1, std::memory_order_relaxed);
    velk_domain_join(st.domain);
    st.domain = nullptr;
    break;
  case Op::reg:
    register_native(st);
    unregister_native(st);
    break;
  case Op::unreg:
    unregister_native(st);
    break;
  case Op::signal:
    send_signal(partner);
    if (sig != nullptr)
      sig->after_handover("signal");
    break;
  case Op::fork:
    fork_in_round(*sig);
    sig->after_handover("fork");
    break;
  case Op::cleanup:
    run_cleanup();
    break;
  case Op::report:
    if (rng() % 2 == 0)
      run_report(*sig);
    else
      run_rename(*sig);
    break;
  case Op::fault:
    hooks.fault();
    break;
  case Op::count:
    break;
  }
}

void wait_at(Round &r, bool managed) {
  if (managed) {
    velk::Blocking section;
    r.barrier.arrive_and_wait();
  } else {
    r.barrier.arrive_and_wait();
  }
}

// The repetitions of actor `i`, on its own thread. `sig` is null on a native thread.
void act(Round &r, int i, Signature *sig, uint64_t seed, const PairHooks &hooks) {
  r.threads[i].store(pthread_self(), std::memory_order_relaxed);
  std::mt19937_64 rng(seed);
  Op op = r.ops[i];
  bool managed = sig != nullptr;
  ActorState st(sig);
  if (managed)
    setup_actor(op, st);
  for (;;) {
    if (managed || op == Op::unreg)
      prepare(r, i, op, st);
    wait_at(r, managed);
    bool last = r.last;
    pthread_t partner = r.threads[1 - i].load(std::memory_order_relaxed);
    perform(r, i, op, st, sig, rng, partner, hooks);
    if (managed)
      sig->verify("pair round");
    wait_at(r, managed);
    if (last)
      break;
  }
  if (managed)
    teardown_actor(st);
}

// Actors in a domain spawned for the round: its own thread makes a worker for each, and joins
// them.
value run_domain_actors(Round &r, const std::vector<int> &mine, uint64_t seed,
                        const PairHooks &hooks) {
  return domain_actor_body([&](Signature &sig) {
    TaskPtr tasks[2];
    for (size_t k = 0; k < mine.size(); ++k) {
      int i = mine[k];
      sig.kid_slot(static_cast<int>(k)) =
          start_worker(tasks[k], [&r, i, seed, &hooks](Signature &s) {
            act(r, i, &s, seed + static_cast<uint64_t>(i), hooks);
          });
    }
    for (size_t k = 0; k < mine.size(); ++k) {
      join_task(sig.kid(static_cast<int>(k)), tasks[k]);
      sig.kid_slot(static_cast<int>(k)) = Val_unit;
    }
  });
}

// ---- Choosing the rounds ------------------------------------------------------------------------

std::vector<std::pair<Op, Op>> required_pairs() {
  std::vector<std::pair<Op, Op>> out;
  for (int i = 0; i < op_count; ++i)
    for (int j = i; j < op_count; ++j)
      if (pair_required(static_cast<Op>(i), static_cast<Op>(j)))
        out.emplace_back(static_cast<Op>(i), static_cast<Op>(j));
  return out;
}

size_t next_pair = 0;
// Rounds run for each pair so far: where its next round places the actors.
std::vector<int> rounds_of_pair;
// Seconds from the start of the pair rounds until every pair had overlapped, or -1.
steady::time_point rounds_began;
double complete_after = -1;
std::atomic<uint64_t> pair_rounds_run{0};
std::atomic<uint64_t> slot_reuse_rounds{0};
std::atomic<uint64_t> slot_reuses_seen{0};

bool native_op(Op op) {
  return op == Op::reg || op == Op::unreg;
}

// `placing` chooses where the actors run: 0 and 1 in two domains (either way round), 2 and 3
// both in one (a spawned domain, domain 0). Two operations that each hold their domain can only
// overlap in two; one that waits outside its domain can overlap the other in the same.
void run_round(Op a, Op b, int placing, std::mt19937_64 &rng, Signature &driver_sig,
               const PairHooks &hooks) {
  Round r;
  r.ops[0] = a;
  r.ops[1] = b;
  if (b == Op::fault)
    std::swap(r.ops[0], r.ops[1]);
  // Places: a fault round on the driver with its partner in another domain; registrations on
  // native threads (domain 0); the others as `placing` says.
  bool same = placing >= 2;
  bool flip = placing % 2 == 1;
  for (int i = 0; i < 2; ++i) {
    Op op = r.ops[i];
    if (op == Op::fault)
      r.places[i] = Place::driver;
    else if (native_op(op))
      r.places[i] = Place::native;
    else if (r.ops[0] == Op::fault)
      r.places[i] = Place::domain1;
    else if (same)
      r.places[i] = flip ? Place::domain1 : Place::domain0;
    else
      r.places[i] = (i == 0) == flip ? Place::domain1 : Place::domain0;
  }
  // A tick's request is a few microseconds every period: its rounds last many periods (their
  // number, not the operations', bounds them); a preemption takes about one.
  bool ticks = a == Op::tick || b == Op::tick;
  bool preempts = a == Op::preempt || b == Op::preempt;
  r.shared_join = a == Op::join && b == Op::join;
  r.min_reps = 1 + static_cast<int>(rng() % 3);
  int limit_ms = ticks      ? 40 * options.tick_msec
                 : preempts ? 4 * slowness * options.tick_msec
                            : 100 * slowness;
  if (ticks || preempts)
    r.max_reps = 1000000;
  r.limit = steady::now() + std::chrono::milliseconds(limit_ms);
  uint64_t seed = rng();
  ++round_number;
  begin_round_epoch({r.ops[0], r.ops[1]});
  pair_rounds_run.fetch_add(1, std::memory_order_relaxed);

  std::vector<int> in_domain1;
  TaskPtr tasks[2];
  std::vector<std::thread> natives;
  velk_domain_handle *domain1 = nullptr;
  int driver_actor = -1;
  for (int i = 0; i < 2; ++i) {
    switch (r.places[i]) {
    case Place::domain0:
      driver_sig.kid_slot(i) = start_worker(tasks[i], [&r, i, seed, &hooks](Signature &s) {
        act(r, i, &s, seed + static_cast<uint64_t>(i), hooks);
      });
      break;
    case Place::domain1:
      in_domain1.push_back(i);
      break;
    case Place::native:
      natives.emplace_back([&r, i, seed, &hooks] { act(r, i, nullptr, seed + i, hooks); });
      break;
    case Place::driver:
      driver_actor = i;
      break;
    }
  }
  if (!in_domain1.empty()) {
    value clos = velk::closure([&r, &in_domain1, seed, &hooks](value) {
      return run_domain_actors(r, in_domain1, seed, hooks);
    });
    OpScope op(Op::spawn);
    domain1 = velk_domain_spawn(clos);
    figures.domains_started.fetch_add(1, std::memory_order_relaxed);
  }
  if (driver_actor >= 0)
    act(r, driver_actor, &driver_sig, seed + static_cast<uint64_t>(driver_actor), hooks);
  for (int i = 0; i < 2; ++i)
    if (tasks[i]) {
      join_task(driver_sig.kid(i), tasks[i]);
      driver_sig.kid_slot(i) = Val_unit;
    }
  {
    velk::Blocking section;
    for (std::thread &t : natives)
      t.join();
  }
  if (domain1 != nullptr)
    velk_domain_join(domain1);
  velk_modify_generational_global_root(&shared_join_target, Val_unit);
  if (options.verbose)
    printf("velk_stress: pair round %s/%s, %s, %s: %d repetitions, %s\n", op_name(r.ops[0]),
           op_name(r.ops[1]), place_name(r.places[0]), place_name(r.places[1]), r.reps,
           overlap_count(r.ops[0], r.ops[1]) > 0 ? "seen" : "not seen");
  driver_sig.after_handover("pair round");
  check_domain(0, "after a pair round");
}

} // namespace

// ---- The interface of this unit
// ------------------------------------------------------------------

const char *op_name(Op op) {
  return op_names[static_cast<int>(op)];
}

void op_begin(Op op) {
  if (!tracking.load(std::memory_order_relaxed))
    return;
  ThreadNote &n = self_note();
  int i = static_cast<int>(op);
  in_progress[i].fetch_add(1, std::memory_order_relaxed);
  ++n.own[i];
  n.slot->ops.store(n.slot->ops.load(std::memory_order_relaxed) | (1u << i),
                    std::memory_order_relaxed);
  note_overlaps(op);
}

void op_end(Op op) {
  if (!tracking.load(std::memory_order_relaxed))
    return;
  ThreadNote &n = self_note();
  int i = static_cast<int>(op);
  if (n.own[i] == 0)
    return; // begun before tracking was on
  note_overlaps(op);
  in_progress[i].fetch_sub(1, std::memory_order_relaxed);
  if (--n.own[i] == 0)
    n.slot->ops.store(n.slot->ops.load(std::memory_order_relaxed) & ~(1u << i),
                      std::memory_order_relaxed);
}

uint64_t own_handovers() {
  return self_note().handovers;
}

void check_occupant(int dom, const char *where) {
  if (!options.pairs)
    return;
  ThreadNote &n = self_note();
  uint32_t holder = occupant[dom].load(std::memory_order_relaxed);
  STRESS_CHECK(holder == n.me,
               "%s: mutual exclusion: thread %u runs managed code of domain %d, whose master "
               "lock thread %u holds",
               where, n.me, dom, holder);
  STRESS_CHECK(velk_domain_lock_held_by_self() != 0,
               "%s: thread %u runs managed code of domain %d without its domain lock", where, n.me,
               dom);
}

void wait_for_tick_thread(int dom, const char *where) {
  if (!options.pairs)
    return;
  // The holder's own field: the tick thread runs or not until this thread lets it.
  int running = thread_table[dom].tick_thread_running;
  auto limit = steady::now() + std::chrono::seconds(10 * slowness);
  velk::Blocking section;
  while (tick_threads[dom].load(std::memory_order_relaxed) != running) {
    STRESS_CHECK(steady::now() < limit, "%s: domain %d's tick thread begins its loop", where, dom);
    sched_yield();
  }
}

void run_cleanup() {
  {
    OpScope op(Op::cleanup);
    velk_thread_cleanup(Val_unit);
  }
  DomainModel &m = models[velk_state->id];
  std::lock_guard<std::mutex> lock(m.mu);
  m.tick_stopped = true;
}

void send_signal(pthread_t target) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer delivers a signal to a thread only when that thread next enters its
  // runtime: not while it sleeps in a futex of its own (a domain word, a barrier), which it may
  // do until this thread goes on. The sender takes it itself.
  target = pthread_self();
#endif
  uint64_t handled = signals_handled.load(std::memory_order_relaxed);
  signals_in_flight.fetch_add(1, std::memory_order_relaxed);
  unowned_begin(Op::signal);
  pthread_kill(target, SIGUSR1);
  // The handler runs at a full safepoint of some domain: the start of this thread's blocking
  // sections is one, and the domain is free for the others meanwhile.
  auto limit = steady::now() + std::chrono::seconds(10 * slowness);
  while (signals_handled.load(std::memory_order_relaxed) == handled) {
    STRESS_CHECK(steady::now() < limit, "liveness: a signal's managed handler runs within %d s",
                 10 * slowness);
    velk::Blocking section;
    sched_yield();
  }
}

void pairs_init() {
  if (options.pairs) {
#ifndef VELK_PERTURBED
    fprintf(stderr,
            "velk_stress: --pairs watches the library's points: run velk_stress_perturbed\n");
    exit(2);
#endif
    velk_perturb_set_observer(observe, nullptr);
    tracking.store(true, std::memory_order_relaxed);
    // The driver holds domain 0's master lock from the library's start on.
    occupant[0].store(self_note().me, std::memory_order_relaxed);
    velk_install_signal_handler(SIGUSR1, velk::closure(signal_handler));
    velk_register_generational_global_root(&shared_join_target);
  }
  if (options.perturb)
    velk_perturb_start(options.seed);
}

void begin_random_epoch(uint64_t epoch) {
  velk_perturb_epoch(epoch, nullptr, 0);
}

void run_pair_rounds(std::mt19937_64 &rng, Signature &driver_sig, const PairHooks &hooks,
                     int rounds) {
  static const std::vector<std::pair<Op, Op>> pairs = required_pairs();
  if (rounds_began == steady::time_point{})
    rounds_began = steady::now();
  if (!pairs_complete())
    rounds *= 2;
  for (int k = 0; k < rounds && (!winding_down() || pairs_overtime()); ++k) {
    // The next pair that has not overlapped yet, else any.
    size_t pick = pairs.size();
    for (size_t t = 0; t < pairs.size(); ++t) {
      size_t c = (next_pair + t) % pairs.size();
      if (overlap_count(pairs[c].first, pairs[c].second) == 0) {
        pick = c;
        break;
      }
    }
    if (pick == pairs.size()) {
      if (complete_after < 0)
        complete_after = std::chrono::duration<double>(steady::now() - rounds_began).count();
      pick = static_cast<size_t>(rng() % pairs.size());
    }
    next_pair = pick + 1;
    rounds_of_pair.resize(pairs.size());
    // Until it has overlapped, a pair's rounds go through the placings in turn; then at random.
    bool seen = overlap_count(pairs[pick].first, pairs[pick].second) > 0;
    int placing = seen ? static_cast<int>(rng() % 4) : rounds_of_pair[pick] % 4;
    ++rounds_of_pair[pick];
    run_round(pairs[pick].first, pairs[pick].second, placing, rng, driver_sig, hooks);
    count_op();
  }
}

void run_slot_reuse_round(std::mt19937_64 &rng) {
  if (winding_down() && !pairs_overtime())
    return;
  ++round_number;
  if (options.perturb) {
    // The windows: the stopping domain between its last give-back and its slot not live, the
    // spawner between its allocation and its look for a free slot, the collector holding a lock.
    static const velk_perturb_point windows[] = {VELK_PP_DOM_RELEASED, VELK_PP_DOM_UNLIVE,
                                                 VELK_PP_SPAWN_SLOT, VELK_PP_GC_TOOK};
    velk_perturb_epoch((1ULL << 32) + round_number, windows, std::size(windows));
  }
  slot_reuse_rounds.fetch_add(1, std::memory_order_relaxed);
  struct Shared {
    velk::test::Event higher_started;
    std::atomic<bool> go{false};
    std::atomic<bool> stopping_back{false};
    std::atomic<bool> done{false};
    std::atomic<bool> reused{false};
  };
  auto shared = std::make_shared<Shared>();
  // Stretches of managed code without a safepoint, drawn from the seed: a collection that begins
  // meanwhile waits for the domain's lock until the stretch is over.
  constexpr uint64_t unit_ns = 1000ULL * slowness;
  uint64_t stopping_stretch = unit_ns * (rng() % 200);
  uint64_t higher_seed = rng();
  auto stretch = [](uint64_t ns) {
    for (uint64_t end = now_ns() + ns; now_ns() < end;)
      sched_yield();
  };
  // The stopping domain (the lowest free slot): once released it runs a stretch, then ends, its
  // stop holding its lock until its last give-back.
  auto release = std::make_shared<velk::test::Event>();
  value stopping_body = velk::closure([shared, release, stopping_stretch, stretch](value) {
    STRESS_CHECK(release->wait_blocking(std::chrono::seconds(60)),
                 "the stopping domain is released");
    shared->stopping_back.store(true, std::memory_order_relaxed);
    stretch(stopping_stretch);
    return Val_unit;
  });
  velk_domain_handle *stopping;
  {
    OpScope op(Op::spawn);
    stopping = velk_domain_spawn(stopping_body);
  }
  int stopping_id = velk_domain_handle_id(stopping);
  // The higher-id domain: once started, it spawns domains until one gets the stopping domain's
  // slot, each after its allocation and a stretch (the collection meanwhile waits for this
  // domain, holding the locks below it), and joins them all at the end.
  int attempts = 2 + static_cast<int>(rng() % (max_domains - 4));
  value higher_body = velk::closure([shared, stopping_id, attempts, higher_seed, stretch](value) {
    std::mt19937_64 draws(higher_seed);
    shared->higher_started.set();
    while (!shared->go.load(std::memory_order_relaxed))
      sched_yield(); // holds this domain
    std::vector<velk_domain_handle *> spawned;
    for (int k = 0; k < attempts; ++k) {
      value body = velk::closure([](value) { return Val_unit; });
      stretch(unit_ns * (draws() % 1000));
      velk_domain_handle *h;
      {
        OpScope op(Op::spawn);
        h = velk_domain_spawn(body);
      }
      spawned.push_back(h);
      if (velk_domain_handle_id(h) == stopping_id) {
        shared->reused.store(true, std::memory_order_relaxed);
        break;
      }
    }
    shared->done.store(true, std::memory_order_relaxed);
    for (velk_domain_handle *h : spawned)
      velk_domain_join(h);
    return Val_unit;
  });
  velk_domain_handle *higher;
  {
    OpScope op(Op::spawn);
    higher = velk_domain_spawn(higher_body);
  }
  STRESS_CHECK(velk_domain_handle_id(higher) > stopping_id,
               "the reusing domain's id (%d) is above the stopping domain's (%d)",
               velk_domain_handle_id(higher), stopping_id);
  STRESS_CHECK(shared->higher_started.wait_blocking(std::chrono::seconds(60)),
               "the reusing domain starts");
  stop_ended[stopping_id].store(0, std::memory_order_relaxed);
  // The higher domain begins its first spawn, the stopping domain is released; once it runs
  // managed code again, the collections begin: the first waits for its lock, which it takes at
  // the stopping domain's last give-back.
  shared->go.store(true, std::memory_order_relaxed);
  release->set();
  {
    velk::Blocking section;
    while (!shared->stopping_back.load(std::memory_order_relaxed))
      sched_yield();
  }
  // Each collection: when it began, took the stopping domain's lock and gave it back.
  struct Collection {
    uint64_t began, took, gave;
  };
  std::vector<Collection> collections;
  auto limit = steady::now() + std::chrono::milliseconds(200 * slowness);
  while (!shared->done.load(std::memory_order_relaxed) && steady::now() < limit) {
    uint64_t began = now_ns();
    velk_gc_collect();
    uint64_t took = collector_took[stopping_id].load(std::memory_order_relaxed);
    uint64_t gave = collector_gave[stopping_id].load(std::memory_order_relaxed);
    if (took > began && gave > took)
      collections.push_back({began, took, gave});
    figures.forced_collections.fetch_add(1, std::memory_order_relaxed);
  }
  {
    velk::Blocking section;
    while (!shared->done.load(std::memory_order_relaxed))
      sched_yield();
  }
  velk_domain_join(higher);
  velk_domain_join(stopping);
  figures.domains_started.fetch_add(2, std::memory_order_relaxed);
  // Seen: a collection took the stopping domain's lock while its slot was live, and held it while
  // the higher domain's spawn reset the slot.
  uint64_t s1 = stop_ended[stopping_id].load(std::memory_order_relaxed);
  uint64_t reset = slot_reset[stopping_id].load(std::memory_order_relaxed);
  bool reused = shared->reused.load(std::memory_order_relaxed);
  for (const Collection &c : collections)
    if (reused && c.took < s1 && c.took < reset && reset < c.gave) {
      slot_reuses_seen.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  count_op();
}

void run_word_contention_round(std::mt19937_64 &rng) {
  if (winding_down() && !pairs_overtime())
    return;
  ++round_number;
  if (options.perturb) {
    static const velk_perturb_point windows[] = {VELK_PP_GC_TOOK,  VELK_PP_GC_COPY,
                                                 VELK_PP_DL_SLEEP, VELK_PP_DL_WOKEN,
                                                 VELK_PP_BT_SERVE, VELK_PP_BT_SERVED};
    velk_perturb_epoch((1ULL << 32) + round_number, windows, std::size(windows));
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  int threads = 2 + static_cast<int>(rng() % 2);
  // A domain whose threads spend most of their time outside managed code, in blocking sections,
  // its tick thread asking for interrupts that its backup thread serves while they all are.
  value body = velk::closure([stop, threads](value) {
    return domain_actor_body([&](Signature &sig) {
      TaskPtr tasks[max_kids];
      for (int k = 0; k < threads; ++k)
        sig.kid_slot(k) = start_worker(tasks[k], [stop](Signature &s) {
          while (!stop->load(std::memory_order_relaxed)) {
            {
              OpScope op(Op::blocking);
              velk::Blocking section;
              for (int y = 0; y < 4; ++y)
                sched_yield();
            }
            s.after_handover("contended word");
          }
        });
      for (int k = 0; k < threads; ++k) {
        join_task(sig.kid(k), tasks[k]);
        sig.kid_slot(k) = Val_unit;
      }
    });
  });
  velk_domain_handle *domain;
  {
    OpScope op(Op::spawn);
    domain = velk_domain_spawn(body);
  }
  // Collections one after another hold the domain's lock while its backup thread wants it and
  // its threads come back.
  auto limit = steady::now() + std::chrono::milliseconds(10 * slowness * options.tick_msec);
  while (steady::now() < limit) {
    velk_gc_collect();
    figures.forced_collections.fetch_add(1, std::memory_order_relaxed);
  }
  stop->store(true, std::memory_order_relaxed);
  velk_domain_join(domain);
  figures.domains_started.fetch_add(1, std::memory_order_relaxed);
  count_op();
}

void run_fork_round(std::mt19937_64 &rng, Signature &driver_sig) {
  if (winding_down() && !pairs_overtime())
    return;
  ++round_number;
  if (options.perturb) {
    static const velk_perturb_point windows[] = {VELK_PP_CHANNEL_FLUSH, VELK_PP_FORK,
                                                 VELK_PP_FORK_CHILD, VELK_PP_FORK_REINIT_LOCKS};
    velk_perturb_epoch((1ULL << 32) + round_number, windows, std::size(windows));
  }
  // Threads of domain 0 that rename themselves and flush the channel (holding its mutex across
  // a blocking section) while the driver forks: each child writes to the channel.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  TaskPtr tasks[2];
  int writers = 1 + static_cast<int>(rng() % 2);
  for (int k = 0; k < writers; ++k)
    driver_sig.kid_slot(k) = start_worker(tasks[k], [stop](Signature &sig) {
      while (!stop->load(std::memory_order_relaxed))
        run_rename(sig);
    });
  int forks = 2 + static_cast<int>(rng() % 6);
  for (int k = 0; k < forks; ++k) {
    fork_in_round(driver_sig);
    driver_sig.after_handover("fork beside writers");
  }
  stop->store(true, std::memory_order_relaxed);
  for (int k = 0; k < writers; ++k) {
    join_task(driver_sig.kid(k), tasks[k]);
    driver_sig.kid_slot(k) = Val_unit;
  }
  count_op();
}

bool pairs_complete() {
  static const std::vector<std::pair<Op, Op>> pairs = required_pairs();
  for (auto [a, b] : pairs)
    if (overlap_count(a, b) == 0)
      return false;
  return slot_reuses_seen.load(std::memory_order_relaxed) > 0;
}

bool print_pair_table(FILE *out) {
  fprintf(out,
          "velk_stress: operations that overlapped (+ seen, . never, blank: cannot overlap; "
          "%llu pair rounds):\n         ",
          (unsigned long long)pair_rounds_run.load(std::memory_order_relaxed));
  for (int j = 0; j < op_count; ++j)
    fprintf(out, " %s", op_short[j]);
  fprintf(out, "\n");
  int seen = 0, required = 0;
  std::string missing;
  for (int i = 0; i < op_count; ++i) {
    fprintf(out, "  %-8s", op_names[i]);
    for (int j = 0; j < op_count; ++j) {
      Op a = static_cast<Op>(i), b = static_cast<Op>(j);
      const char *cell = "   ";
      if (pair_required(a, b)) {
        bool s = overlap_count(a, b) > 0;
        cell = s ? "  +" : "  .";
        if (j >= i) {
          ++required;
          if (s)
            ++seen;
          else
            missing += std::string(" ") + op_names[i] + "/" + op_names[j];
        }
      }
      fprintf(out, " %s", cell);
    }
    fprintf(out, "\n");
  }
  uint64_t reuses = slot_reuses_seen.load(std::memory_order_relaxed);
  char when[64] = "";
  if (complete_after >= 0)
    snprintf(when, sizeof when, " (all of them %.1f s into the pair rounds)", complete_after);
  fprintf(out,
          "velk_stress: %d of %d pairs overlapped%s; a collection while a domain stopped and a "
          "higher-id domain reused its slot: %llu of %llu rounds\n",
          seen, required, when, (unsigned long long)reuses,
          (unsigned long long)slot_reuse_rounds.load(std::memory_order_relaxed));
  if (!missing.empty())
    fprintf(out, "velk_stress: never overlapped:%s\n", missing.c_str());
  fflush(out);
  return seen == required && reuses > 0;
}

void print_threads(FILE *out) {
  fflush(out);
  uint64_t now = now_ns();
  for (ThreadSlot &slot : thread_slots) {
    uint32_t ops = slot.ops.load(std::memory_order_relaxed);
    uint64_t ml = slot.ml_wait_since.load(std::memory_order_relaxed);
    uint64_t dl = slot.dl_sleep_since.load(std::memory_order_relaxed);
    if (ops == 0 && ml == 0 && dl == 0 && slot.gc_wait_since.load(std::memory_order_relaxed) == 0)
      continue;
    fprintf(out, "velk_stress: thread %u (kernel %d):", slot.me.load(std::memory_order_relaxed),
            slot.tid.load(std::memory_order_relaxed));
    for (int i = 0; i < op_count; ++i)
      if ((ops & (1u << i)) != 0)
        fprintf(out, " %s", op_names[i]);
    if (ml != 0)
      fprintf(out, "; waits for the master lock of domain %d for %.3f s",
              slot.domain.load(std::memory_order_relaxed), (double)(now - ml) / 1e9);
    if (dl != 0)
      fprintf(out, "; asleep on a domain word for %.3f s", (double)(now - dl) / 1e9);
    if (uint64_t gc = slot.gc_wait_since.load(std::memory_order_relaxed); gc != 0)
      fprintf(out, "; waits for a collection's end for %.3f s", (double)(now - gc) / 1e9);
    fprintf(out, "\n");
  }
  for (int d = 0; d < max_domains; ++d)
    if (uint32_t o = occupant[d].load(std::memory_order_relaxed); o != 0)
      fprintf(out, "velk_stress: domain %d: master lock held by thread %u, %d waiting\n", d, o,
              shadow_waiters[d].load(std::memory_order_relaxed));
  fflush(out);
  velk_perturb_report(fileno(out));
}

void check_liveness() {
  check_collection_waits();
  const uint64_t now = now_ns();
  const uint64_t lock_bound = 10ULL * slowness * 1000000000ULL;
  const uint64_t sleep_bound = 5ULL * slowness * 1000000000ULL;
  for (ThreadSlot &slot : thread_slots) {
    uint64_t ml = slot.ml_wait_since.load(std::memory_order_relaxed);
    if (ml != 0 && now > ml && now - ml > lock_bound)
      STRESS_FAIL("liveness: thread %u has waited %.1f s for the master lock of domain %d",
                  slot.me.load(std::memory_order_relaxed), (double)(now - ml) / 1e9,
                  slot.domain.load(std::memory_order_relaxed));
    uint64_t dl = slot.dl_sleep_since.load(std::memory_order_relaxed);
    if (dl != 0 && now > dl && now - dl > sleep_bound)
      STRESS_FAIL("liveness: thread %u has slept %.1f s on a domain word (a lost wake-up)",
                  slot.me.load(std::memory_order_relaxed), (double)(now - dl) / 1e9);
  }
  // A master lock left free while threads wait for it, with nobody taking it between two looks a
  // second apart: their wake-up was lost.
  static int free_with_waiters[max_domains];
  static uint64_t acquisitions_seen[max_domains];
  for (int d = 0; d < max_domains; ++d) {
    uint64_t taken = acquisitions[d].load(std::memory_order_relaxed);
    bool stuck = occupant[d].load(std::memory_order_relaxed) == 0 &&
                 shadow_waiters[d].load(std::memory_order_relaxed) > 0 &&
                 taken == acquisitions_seen[d];
    free_with_waiters[d] = stuck ? free_with_waiters[d] + 1 : 0;
    acquisitions_seen[d] = taken;
    if (free_with_waiters[d] >= 2 * slowness)
      STRESS_FAIL("liveness: the master lock of domain %d has been free for %d s while %d threads "
                  "wait for it (a lost wake-up)",
                  d, free_with_waiters[d], shadow_waiters[d].load(std::memory_order_relaxed));
  }
}

void check_run_statistics() {
  printf("velk_stress: at most %d threads asleep on one domain word at once\n",
         most_word_sleepers.load(std::memory_order_relaxed));
  printf("velk_stress: the longest wake-up at a collection's end took %.1f ms\n",
         (double)longest_gc_wake_ns.load(std::memory_order_relaxed) / 1e6);
  printf("velk_stress: %llu tick requests found the last one unserved by the backup thread of an "
         "idle domain (at most %d in a row)\n",
         (unsigned long long)unserved_requests.load(std::memory_order_relaxed),
         longest_unserved.load(std::memory_order_relaxed));
  // Stopping a tick thread wakes it from its sleep: it does not wait out its period.
  uint64_t total = 0;
  for (auto &b : tick_stops)
    total += b.load(std::memory_order_relaxed);
  if (total < 10)
    return;
  uint64_t half = 0;
  int median = 0;
  for (; median < 32; ++median) {
    half += tick_stops[median].load(std::memory_order_relaxed);
    if (half * 2 >= total)
      break;
  }
  uint64_t median_us = 1ULL << median; // at most this, at least half of it
  uint64_t quarter_period_us = static_cast<uint64_t>(options.tick_msec) * 1000 / 4;
  printf("velk_stress: %llu tick threads stopped, half of them within %llu us\n",
         (unsigned long long)total, (unsigned long long)(2 * median_us));
  STRESS_CHECK(median_us <= quarter_period_us,
               "liveness: stopping a tick thread takes %llu us or more at the median, a quarter "
               "of its period (%d ms) or more: the stop does not end its sleep",
               (unsigned long long)median_us, options.tick_msec);
}

} // namespace stress

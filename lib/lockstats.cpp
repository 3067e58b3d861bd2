// SPDX-License-Identifier: MIT
// Lock statistics: each domain's figures, each living thread's, and the switch that turns them
// on (the stats bit of observing_word).
//
// Snapshots. Each domain's figures (domain_lock_stats, in its thread-table entry) and each
// thread's (thread_stats_slot) have one writer at a time: the domain's master-lock holder, the
// thread itself. They are read from anywhere as a sequence lock: the writer makes `seq` odd,
// stores the figures, then makes `seq` even again; a reader loads `seq`, the figures, then `seq`
// again, and retries unless both loads gave the same even count. The figures are stored with
// release and loaded with acquire (plain moves on x86-64), which orders the sequence lock without
// fences: a reader that loads a figure stored after a writer's odd count synchronises with that
// store, so the odd count happens before its second load of `seq`, which then differs; a reader
// whose first load gave the even count that ends a write (acquire, pairing with its release)
// reads that write's figures or later ones. So a read that a write overlapped is thrown away,
// and a kept one is whole. A sequence lock rather than one atomic per figure read alone: the
// figures of one snapshot agree (contended takes never exceed takes, a wait summed is in the
// count of waits), the writer pays two plain stores more and never waits, and a reader never
// holds a writer up.
//
// Thread slots. A slot is free (owner 0), being claimed (owner `claiming`), or the figures of
// the thread whose id + 1 is its owner. Claims are compare-and-exchanges on the owner, from any
// thread that makes a thread (under its own domain's lock); the claimer zeroes the figures inside
// a write of the sequence lock and only then names the owner (release), so a reader that finds
// the owner finds the figures of that thread. Giving a slot back is one release store of 0; a
// reader that was reading it meanwhile sees the owner change or the sequence move and does not
// answer from it. The slots are chunks of 64 in a list that only grows (the first chunk static),
// one compare-and-exchange appending a new chunk.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <velk/setting.hpp>

#include "internal.h"
#include "observe.h"

struct thread_stats_slot {
  std::atomic<uint64_t> owner;
  std::atomic<uint32_t> seq;
  std::atomic<int> domain_id;
  std::atomic<uint64_t> waits, wait_ns, longest_wait_ns;
};

namespace {

constexpr uint64_t claiming = ~uint64_t{0};
constexpr size_t chunk_slots = 64;

struct slot_chunk {
  thread_stats_slot slots[chunk_slots];
  std::atomic<slot_chunk *> next;
};

slot_chunk first_chunk;

// The writer's side of a snapshot: the figures are stored (put) between begin and end.
void write_begin(std::atomic<uint32_t> &seq) {
  seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
void write_end(std::atomic<uint32_t> &seq) {
  // Release: pairs with the reader's first load of seq (acquire).
  seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
// Release: pairs with the reader's acquire load of the figure (see the head of this file).
template <class T> void put(std::atomic<T> &figure, T v) {
  figure.store(v, std::memory_order_release);
}
// The reader's load of a figure (acquire: the same pairing).
template <class T> T get(const std::atomic<T> &figure) {
  return figure.load(std::memory_order_acquire);
}

// Calls `read` (which loads the figures with get) until it ran between two loads of the same
// even count.
template <class F> void read_snapshot(const std::atomic<uint32_t> &seq, F read) {
  for (;;) {
    uint32_t before = seq.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      read();
      if (seq.load(std::memory_order_relaxed) == before)
        return;
    }
  }
}

// The writer's own reads of its figures need no ordering.
void add(std::atomic<uint64_t> &figure, uint64_t n) {
  put(figure, figure.load(std::memory_order_relaxed) + n);
}
void raise_to(std::atomic<uint64_t> &figure, uint64_t n) {
  if (n > figure.load(std::memory_order_relaxed))
    put(figure, n);
}

int handover_index(velk_event_cause cause) {
  switch (cause) {
  case VELK_CAUSE_BLOCKING_SECTION:
    return 0;
  case VELK_CAUSE_YIELD:
    return 1;
  case VELK_CAUSE_TICK:
    return 2;
  default:
    return 3;
  }
}

} // namespace

bool lock_stats_on() {
  return (observing_word.load(std::memory_order_relaxed) & observe_stats) != 0;
}

VELK_EXPORT int velk_lock_stats_enable(int on) {
  unsigned before = on != 0 ? observing_word.fetch_or(observe_stats, std::memory_order_relaxed)
                            : observing_word.fetch_and(~observe_stats, std::memory_order_relaxed);
  return (before & observe_stats) != 0 ? 1 : 0;
}

VELK_EXPORT int velk_lock_stats_enabled(void) {
  return lock_stats_on() ? 1 : 0;
}

void stats_init() {
  const char *text = getenv("VELK_LOCK_STATS");
  if (text == nullptr)
    return;
  uintnat on = 0;
  if (velk::setting::parse(text, 0, 1, &on)) {
    velk_lock_stats_enable(static_cast<int>(on));
    return;
  }
  char refusal[256];
  velk::setting::describe_refusal(refusal, sizeof refusal, "VELK_LOCK_STATS", text, 0, 1);
  fprintf(stderr, "velk: %s; the lock statistics stay off\n", refusal);
  fflush(stderr);
}

// ---- Threads ----------------------------------------------------------------------------------

thread_stats_slot *thread_stats_take(int64_t id, int domain) {
  for (slot_chunk *chunk = &first_chunk; chunk != nullptr;) {
    for (thread_stats_slot &slot : chunk->slots) {
      uint64_t free_owner = 0;
      // Acquire: pairs with the release store that gave the slot back.
      if (slot.owner.load(std::memory_order_relaxed) != 0 ||
          !slot.owner.compare_exchange_strong(free_owner, claiming, std::memory_order_acquire,
                                              std::memory_order_relaxed))
        continue;
      write_begin(slot.seq);
      put(slot.domain_id, domain);
      put<uint64_t>(slot.waits, 0);
      put<uint64_t>(slot.wait_ns, 0);
      put<uint64_t>(slot.longest_wait_ns, 0);
      write_end(slot.seq);
      // Release: a reader that finds this owner (acquire) finds the zeroed figures.
      slot.owner.store(static_cast<uint64_t>(id) + 1, std::memory_order_release);
      return &slot;
    }
    // Acquire: pairs with the release of the append below, for the new chunk's zeroed slots.
    slot_chunk *next = chunk->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      auto fresh = static_cast<slot_chunk *>(calloc(1, sizeof(slot_chunk)));
      if (fresh == nullptr)
        return nullptr;
      if (chunk->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
        next = fresh;
      else
        free(fresh); // another thread appended one first: `next` is that one
    }
    chunk = next;
  }
  return nullptr;
}

void thread_stats_give_back(thread_stats_slot *slot) {
  if (slot != nullptr)
    // Release: pairs with the acquire of the claim that takes the slot next.
    slot->owner.store(0, std::memory_order_release);
}

void thread_stats_reset(thread_stats_slot *slot) {
  if (slot == nullptr)
    return;
  write_begin(slot->seq);
  put<uint64_t>(slot->waits, 0);
  put<uint64_t>(slot->wait_ns, 0);
  put<uint64_t>(slot->longest_wait_ns, 0);
  write_end(slot->seq);
}

void thread_stats_after_fork(thread_stats_slot *kept) {
  // The only thread of the child is the forking one: every other slot names a thread that is
  // not there (a lost thread's, or a registration's that had not got its record yet).
  for (slot_chunk *chunk = &first_chunk; chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire))
    for (thread_stats_slot &slot : chunk->slots)
      if (&slot != kept)
        slot.owner.store(0, std::memory_order_relaxed);
  thread_stats_reset(kept);
}

VELK_EXPORT int velk_lock_stats_thread(int64_t thread_id, velk_thread_lock_stats *out) {
  if (out == nullptr || thread_id < 0 ||
      static_cast<uint64_t>(thread_id) >= thread_next_id.load(std::memory_order_seq_cst))
    return EINVAL;
  const uint64_t want = static_cast<uint64_t>(thread_id) + 1;
  for (slot_chunk *chunk = &first_chunk; chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    for (thread_stats_slot &slot : chunk->slots) {
      // Acquire: pairs with the claim's release store of the owner.
      if (slot.owner.load(std::memory_order_acquire) != want)
        continue;
      velk_thread_lock_stats got{};
      read_snapshot(slot.seq, [&] {
        got.domain_id = get(slot.domain_id);
        got.waits = get(slot.waits);
        got.wait_ns = get(slot.wait_ns);
        got.longest_wait_ns = get(slot.longest_wait_ns);
      });
      // The slot may have been given back and claimed again while it was read.
      if (slot.owner.load(std::memory_order_relaxed) != want)
        return ESRCH;
      *out = got;
      return 0;
    }
  }
  return ESRCH;
}

// ---- Domains ----------------------------------------------------------------------------------

void domain_stats_reset(domain_lock_stats *d) {
  write_begin(d->seq);
  std::atomic<uint64_t> *figures[] = {&d->takes,        &d->contended_takes,
                                      &d->handovers[0], &d->handovers[1],
                                      &d->handovers[2], &d->handovers[3],
                                      &d->wait_ns,      &d->longest_wait_ns,
                                      &d->preemptions,  &d->longest_hold_while_waited_ns};
  for (std::atomic<uint64_t> *f : figures)
    put<uint64_t>(*f, 0);
  put<int64_t>(d->longest_hold_thread_id, -1);
  write_end(d->seq);
  d->tick_requests.store(0, std::memory_order_relaxed);
  d->last_release_known = false;
  d->hold_start_ns = 0;
}

void stats_on_take(domain_lock_stats *d, thread_stats_slot *slot, int64_t id, uint64_t waited_since,
                   uint64_t now, bool others_wait) {
  if (now == 0 && (waited_since != 0 || others_wait))
    now = monotonic_ns();
  uint64_t wait = waited_since != 0 && now > waited_since ? now - waited_since : 0;
  write_begin(d->seq);
  add(d->takes, 1);
  if (waited_since != 0) {
    add(d->contended_takes, 1);
    add(d->wait_ns, wait);
    raise_to(d->longest_wait_ns, wait);
  }
  if (d->last_release_known && d->last_holder_id != id) {
    add(d->handovers[handover_index(d->last_release_cause)], 1);
    if (waited_since != 0 && d->last_release_ns != 0) {
      uint64_t from = waited_since > d->last_hold_start_ns ? waited_since : d->last_hold_start_ns;
      uint64_t held = d->last_release_ns > from ? d->last_release_ns - from : 0;
      if (held > d->longest_hold_while_waited_ns.load(std::memory_order_relaxed)) {
        put(d->longest_hold_while_waited_ns, held);
        put(d->longest_hold_thread_id, d->last_holder_id);
      }
    }
  }
  write_end(d->seq);
  d->last_release_known = false;
  d->hold_start_ns = others_wait ? now : 0;
  if (slot != nullptr && waited_since != 0) {
    write_begin(slot->seq);
    add(slot->waits, 1);
    add(slot->wait_ns, wait);
    raise_to(slot->longest_wait_ns, wait);
    write_end(slot->seq);
  }
}

void stats_on_release(domain_lock_stats *d, int64_t id, velk_event_cause cause, bool others_wait) {
  d->last_release_known = true;
  d->last_release_cause = cause;
  d->last_holder_id = id;
  d->last_release_ns = others_wait ? monotonic_ns() : 0;
  d->last_hold_start_ns = d->hold_start_ns;
  if (cause == VELK_CAUSE_TICK) {
    write_begin(d->seq);
    add(d->preemptions, 1);
    write_end(d->seq);
  }
}

void stats_on_tick_request(domain_lock_stats *d) {
  d->tick_requests.fetch_add(1, std::memory_order_relaxed);
}

VELK_EXPORT int velk_lock_stats_domain(int domain_id, velk_domain_lock_stats *out) {
  if (out == nullptr || !threads_initialized.load(std::memory_order_seq_cst) || domain_id < 0 ||
      static_cast<uintnat>(domain_id) >= velk_params->max_domains)
    return EINVAL;
  domain_lock_stats &d = thread_table[domain_id].stats;
  velk_domain_lock_stats got{};
  read_snapshot(d.seq, [&] {
    got.takes = get(d.takes);
    got.contended_takes = get(d.contended_takes);
    got.handovers_blocking_section = get(d.handovers[0]);
    got.handovers_yield = get(d.handovers[1]);
    got.handovers_tick = get(d.handovers[2]);
    got.handovers_end = get(d.handovers[3]);
    got.wait_ns = get(d.wait_ns);
    got.longest_wait_ns = get(d.longest_wait_ns);
    got.preemptions = get(d.preemptions);
    got.longest_hold_while_waited_ns = get(d.longest_hold_while_waited_ns);
    got.longest_hold_thread_id = get(d.longest_hold_thread_id);
  });
  got.tick_requests = d.tick_requests.load(std::memory_order_relaxed);
  if (got.longest_hold_while_waited_ns == 0)
    got.longest_hold_thread_id = -1; // also a slot that no domain has used yet, zero-filled
  *out = got;
  return 0;
}

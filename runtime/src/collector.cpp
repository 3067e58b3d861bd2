// SPDX-License-Identifier: MIT
// The collector: a Cheney copying collector that stops the world, and its statistics.
//
// When the space is full, the allocating domain collects: every live block is copied into the
// other semispace, every reported root is updated in place, and the space it left is made
// inaccessible (PROT_NONE) until it is the destination of the next collection. A value that
// nobody reported as a root still points into that space, so using it faults at once instead of
// reading stale data. When live data plus the request would fill more than half of the new
// space, both semispaces are replaced by larger ones (the old mappings stay reserved and
// inaccessible for good, so that stale pointers into them fault too). The heap's layout and
// allocation are heap.cpp's.
//
// Stopping the world (collect):
//   1. The collector holds its own domain lock (it runs managed code). It gives it up, takes
//      gc_mutex, and sets gc_pending.
//   2. It takes the domain lock of every live domain, its own included, in ascending id order.
//      A domain in a blocking section has its lock free already; a domain running managed code
//      gives its lock up at its next safepoint (join_pending_collection) and waits for the end.
//   3. With domains_mutex and heap_mutex held it copies: the roots of each domain's state
//      (local roots, the live part of its managed stack, its register area), the exceptions in
//      flight, the domains' start closures, the registered global roots, then one call of
//      velk_scan_roots_hook per domain. Dead custom blocks with a finalizer are finalized, and
//      the old space is closed.
//   4. It clears gc_pending, gives the other domains' locks back, keeps its own, and releases
//      gc_mutex.
// While it holds gc_mutex the collector waits for nothing but domain locks and its own leaf
// mutexes: nothing that a thread holding a domain lock might be waiting for. Steps 1, 2 and 4,
// against domains that stop, start in a reused slot or join, are checked exhaustively by
// tests/model/domain_word.pml (scenarios gc and shared; properties mutex, managed, slot_reuse).
//
// Shared state:
//   gc_pending: set and cleared under gc_state_mutex (broadcasting gc_done_cv when cleared), read
//     at every safepoint.
//   collecting, finalizing: the calling thread's own (it copies, or runs finalizers).
//   stats: atomics, written by the collector (and heap_init), read anywhere.
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "heap.h"
#include "internal.h"

namespace velk_rt {

Mutex gc_mutex;
Mutex gc_state_mutex;
CondVar gc_done_cv;
std::atomic<bool> gc_pending{false};

std::atomic<uintnat> stat_heap_wsize{0};

__thread bool collecting VELK_TLS_MODEL = false;
__thread bool finalizing VELK_TLS_MODEL = false;

namespace {

// The header of a block that has been copied: field 0 holds its new address. No block is ever
// allocated with this tag.
constexpr unsigned Forward_tag = 250;
constexpr unsigned No_scan_tag = 251;
constexpr header_t Forward_header = Make_header(0, Forward_tag);

std::atomic<uintnat> stat_collections{0};
std::atomic<uintnat> stat_words_copied_last{0};
std::atomic<uintnat> stat_finalizers_run{0};

header_t header_of(value v) {
  return static_cast<header_t>(block_ptr(v)[-1]);
}

// ---- Copying -------------------------------------------------------------------------------

struct Copier {
  value *from_start;
  value *from_limit;
  value *to_start;
  value *next;

  bool in_from(value v) const {
    value *b = block_ptr(v);
    return b > from_start && b < from_limit;
  }
  bool in_to(value v) const {
    value *b = block_ptr(v);
    return b > to_start && b < next;
  }
  value copy(value v) {
    value *b = block_ptr(v);
    header_t hd = header_of(v);
    if (hd == Forward_header)
      return b[0];
    uintnat words = words_of(Wosize_hd(hd));
    value *dst = next;
    next += words;
    memcpy(dst, b - 1, words * sizeof(value));
    b[-1] = static_cast<value>(Forward_header);
    b[0] = reinterpret_cast<value>(dst + 1);
    return reinterpret_cast<value>(dst + 1);
  }
};

// The scanning action of the collector.
void forward_root(void *data, value v, value *p) {
  auto *c = static_cast<Copier *>(data);
  if (*p != v)
    fatal("collector: a root was reported with %#lx, but its word at %p holds %#lx",
          static_cast<unsigned long>(v), static_cast<void *>(p), static_cast<unsigned long>(*p));
  if (Is_long(v) || c->in_to(v)) // reported twice: already moved
    return;
  if (misaligned(v) || !c->in_from(v))
    fatal("collector: the root at %p holds %#lx, which is not a value of the heap",
          static_cast<void *>(p), static_cast<unsigned long>(v));
  *p = c->copy(v);
}

void forward_field(Copier *c, value *p) {
  value v = *p;
  if (Is_long(v))
    return;
  if (misaligned(v) || !c->in_from(v))
    fatal("collector: a field at %p holds %#lx, which is not a value of the heap",
          static_cast<void *>(p), static_cast<unsigned long>(v));
  *p = c->copy(v);
}

void scan_copied(Copier *c) {
  value *scan = c->to_start;
  while (scan < c->next) {
    header_t hd = static_cast<header_t>(scan[0]);
    uintnat wosize = Wosize_hd(hd);
    unsigned tag = Tag_hd(hd);
    value *fields = scan + 1;
    if (tag < No_scan_tag) {
      // A closure's field 0 is its code pointer.
      for (uintnat i = (tag == Closure_tag ? 1 : 0); i < wosize; ++i)
        forward_field(c, &fields[i]);
    }
    scan += words_of(wosize);
  }
}

// One pass: copies everything reachable from `from` into `to`, and finalizes the custom blocks
// left behind. Returns the end of the copied data.
value *copy_pass(const Space &from, value *from_limit, const Space &to, const int *ids, int n) {
  Copier c{from.start, from_limit, to.start, to.start};
  for (int i = 0; i < n; ++i) {
    velk_domain_state *s = domain_state(ids[i]);
    check_gc_regs(s, "collector");
    scan_context(forward_root, &c, s->local_roots, s->current_stack, s->gc_regs, "collector");
  }
  scan_inflight(forward_root, &c);
  scan_start_closures(forward_root, &c);
  scan_global_roots(forward_root, &c);
  scan_roots_hook hook = velk_scan_roots_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    for (int i = 0; i < n; ++i) {
      record(VELK_EV_SCAN_ROOTS_HOOK, static_cast<uintnat>(ids[i]));
      hook(forward_root, 0, &c, domain_state(ids[i]));
    }
  }
  scan_copied(&c);

  // Custom blocks that were not copied are dead: each is finalized once, here, while the space
  // they are in is still readable.
  std::vector<value> &table = *heap.finalizable;
  std::vector<value> dead;
  size_t kept = 0;
  for (value v : table) {
    if (header_of(v) == Forward_header)
      table[kept++] = block_ptr(v)[0];
    else
      dead.push_back(v);
  }
  table.resize(kept);
  finalizing = true;
  for (value v : dead)
    Custom_ops_val(v)->finalize(v);
  finalizing = false;
  stat_finalizers_run.fetch_add(dead.size(), std::memory_order_relaxed);
  return c.next;
}

// With every live domain's lock, domains_mutex and heap_mutex held.
void run_collection(const int *ids, int n, uintnat request) {
  uintnat number = stat_collections.load(std::memory_order_relaxed) + 1;
  record(VELK_EV_GC_START, number);

  Space from = heap.cur;
  Space to = heap.spare;
  open_space(to);
  value *end = copy_pass(from, heap.ptr, to, ids, n);
  close_space(from);
  heap.cur = to;
  heap.spare = from;
  heap.ptr = end;

  uintnat live = static_cast<uintnat>(end - to.start);
  if ((live + request) * 2 > to.wsize) {
    uintnat wsize = std::max(to.wsize * 2, (live + request) * 2);
    Space bigger = map_space(wsize, true);
    Space spare = map_space(wsize, false);
    if (bigger.start != nullptr && spare.start != nullptr) {
      end = copy_pass(to, end, bigger, ids, n);
      close_space(to);
      // The two smaller spaces stay reserved and inaccessible.
      heap.cur = bigger;
      heap.spare = spare;
      heap.ptr = end;
      live = static_cast<uintnat>(end - bigger.start);
    } else {
      if (bigger.start != nullptr)
        munmap(bigger.start, bigger.bytes());
      if (spare.start != nullptr)
        munmap(spare.start, spare.bytes());
    }
  }
  stat_words_copied_last.store(live, std::memory_order_relaxed);
  stat_heap_wsize.store(heap.cur.wsize, std::memory_order_relaxed);
  stat_collections.store(number, std::memory_order_relaxed);
  record(VELK_EV_GC_END, number);
}

} // namespace

bool in_collector() {
  return collecting;
}

void collect(velk_domain_state *s, uintnat request_words, bool forced) {
  velk_domain_internal *self = s->internal;
  uintnat seen = stat_collections.load(std::memory_order_acquire);
  perturb_at(VELK_PP_GC_BEGIN, s);
  domain_lock_release(self);
  gc_mutex.lock();
  if (!forced && stat_collections.load(std::memory_order_acquire) != seen) {
    // Another domain collected meanwhile: the caller tries its allocation again.
    gc_mutex.unlock();
    perturb_at(VELK_PP_GC_END, s);
    domain_lock_acquire(self);
    join_pending_collection(s);
    return;
  }
  {
    Guard g(gc_state_mutex);
    gc_pending.store(true, std::memory_order_seq_cst);
  }
  perturb_at(VELK_PP_GC_PENDING, s);
  int ids[4096];
  int n = live_domain_ids(ids);
  perturb(VELK_PP_GC_SNAPSHOT, static_cast<uintnat>(n));
  for (int i = 0; i < n; ++i) {
    perturb(VELK_PP_GC_TAKE, static_cast<uintnat>(ids[i]));
    domain_lock_acquire(domain_state(ids[i])->internal);
    perturb(VELK_PP_GC_TOOK, static_cast<uintnat>(ids[i]));
  }
  perturb_at(VELK_PP_GC_COPY, s);
  domains_mutex.lock();
  heap_mutex.lock();
  collecting = true;
  run_collection(ids, n, request_words);
  collecting = false;
  heap_mutex.unlock();
  domains_mutex.unlock();
  perturb_at(VELK_PP_GC_DONE, s);
  {
    Guard g(gc_state_mutex);
    gc_pending.store(false, std::memory_order_seq_cst);
    gc_done_cv.broadcast();
  }
  for (int i = 0; i < n; ++i)
    if (ids[i] != s->id) {
      perturb(VELK_PP_GC_GIVE_BACK, static_cast<uintnat>(ids[i]));
      domain_lock_release(domain_state(ids[i])->internal);
    }
  gc_mutex.unlock();
  perturb_at(VELK_PP_GC_END, s);
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

void velk_gc_collect(void) {
  collect(running_domain("velk_gc_collect"), 0, true);
}

void velk_gc_stats(struct velk_gc_stats *out) {
  out->collections = stat_collections.load(std::memory_order_relaxed);
  out->words_copied_last = stat_words_copied_last.load(std::memory_order_relaxed);
  out->finalizers_run = stat_finalizers_run.load(std::memory_order_relaxed);
  out->heap_wsize = stat_heap_wsize.load(std::memory_order_relaxed);
}

} // extern "C"

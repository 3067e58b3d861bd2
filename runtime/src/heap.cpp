// SPDX-License-Identifier: MIT
// The managed heap: one heap shared by every domain, two semispaces, a bump allocator and a
// Cheney copying collector that stops the world.
//
// Allocation takes heap_mutex for the bump and the block's header only. When the space is full,
// the allocating domain collects: every live block is copied into the other semispace, every
// reported root is updated in place, and the space it left is made inaccessible (PROT_NONE)
// until it is the destination of the next collection. A value that nobody reported as a root
// still points into that space, so using it faults at once instead of reading stale data. When
// live data plus the request would fill more than half of the new space, both semispaces are
// replaced by larger ones (the old mappings stay reserved and inaccessible for good, so that
// stale pointers into them fault too).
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
// mutexes: nothing that a thread holding a domain lock might be waiting for.
//
// The collector stress mode (VELK_GC_STRESS) adds a forced collection before every N-th
// allocation; see stress_collection_due.
//
// Shared state:
//   heap (spaces, bump pointer, finalizable table): heap_mutex; the collector also holds every
//     domain lock, so no domain runs while blocks move.
//   global_roots: roots_mutex.
//   stats: atomics, written by the collector, read anywhere.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "internal.h"

extern "C" {
// LeakSanitizer, when it is linked in, scans the current semispace for pointers to native
// memory (the payloads of custom blocks own such memory).
void __lsan_register_root_region(const void *p, size_t size) __attribute__((weak));
void __lsan_unregister_root_region(const void *p, size_t size) __attribute__((weak));
}

namespace velk_rt {

Mutex gc_mutex;
Mutex heap_mutex;
Mutex roots_mutex;
Mutex gc_state_mutex;
CondVar gc_done_cv;
std::atomic<bool> gc_pending{false};

namespace {

// The header of a block that has been copied: field 0 holds its new address. No block is ever
// allocated with this tag.
constexpr unsigned Forward_tag = 250;
constexpr unsigned No_scan_tag = 251;
constexpr header_t Forward_header = Make_header(0, Forward_tag);

struct Space {
  value *start = nullptr;
  uintnat wsize = 0;
  value *end() const { return start + wsize; }
  size_t bytes() const { return wsize * sizeof(value); }
};

struct Heap {
  Space cur;   // allocation space
  Space spare; // the other semispace: inaccessible until the next collection
  value *ptr = nullptr;
  std::vector<value> *finalizable = nullptr; // custom blocks with a finalizer
};

Heap heap;
std::unordered_set<value *> *global_roots = nullptr;

std::atomic<uintnat> stat_collections{0};
std::atomic<uintnat> stat_words_copied_last{0};
std::atomic<uintnat> stat_finalizers_run{0};
std::atomic<uintnat> stat_heap_wsize{0};

thread_local bool collecting VELK_TLS_MODEL = false;
thread_local bool finalizing VELK_TLS_MODEL = false;

// The collector stress mode (VELK_GC_STRESS=N): every N-th allocation of the process first runs
// a full moving collection, so that a value someone forgot to report as a root is stale at
// once instead of after a rare, timing-dependent collection. 0 is off. The period is fixed by
// heap_init before any domain allocates; the count is shared by all domains (relaxed: only the
// rhythm depends on it, not what any thread sees of the heap).
uintnat gc_stress_period = 0;
std::atomic<uintnat> gc_stress_count{0};

uintnat stress_period_from_environment() {
  const char *text = getenv("VELK_GC_STRESS");
  if (text == nullptr || *text == '\0')
    return 0;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || n > (1ull << 40))
    fatal("velk_runtime_init: VELK_GC_STRESS=\"%s\" is not a number of allocations from 0 "
          "(off) to 2^40",
          text);
  return static_cast<uintnat>(n);
}

bool stress_collection_due() {
  return gc_stress_count.fetch_add(1, std::memory_order_relaxed) % gc_stress_period ==
         gc_stress_period - 1;
}

uintnat words_of(uintnat wosize) {
  return 1 + (wosize == 0 ? 1 : wosize);
}

value *block_ptr(value v) {
  return reinterpret_cast<value *>(v);
}

header_t header_of(value v) {
  return static_cast<header_t>(block_ptr(v)[-1]);
}

uintnat page_words() {
  return static_cast<uintnat>(sysconf(_SC_PAGESIZE)) / sizeof(value);
}

Space map_space(uintnat wsize, bool accessible) {
  uintnat pw = page_words();
  wsize = (wsize + pw - 1) / pw * pw;
  void *p = mmap(nullptr, wsize * sizeof(value), accessible ? PROT_READ | PROT_WRITE : PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    return Space{};
  Space s{static_cast<value *>(p), wsize};
  if (accessible && __lsan_register_root_region != nullptr)
    __lsan_register_root_region(s.start, s.bytes());
  return s;
}

void open_space(const Space &s) {
  if (mprotect(s.start, s.bytes(), PROT_READ | PROT_WRITE) != 0)
    fatal("collector: cannot make a semispace accessible");
  if (__lsan_register_root_region != nullptr)
    __lsan_register_root_region(s.start, s.bytes());
}

// The space stays reserved; its pages go back to the system.
void close_space(const Space &s) {
  if (__lsan_unregister_root_region != nullptr)
    __lsan_unregister_root_region(s.start, s.bytes());
  madvise(s.start, s.bytes(), MADV_DONTNEED);
  if (mprotect(s.start, s.bytes(), PROT_NONE) != 0)
    fatal("collector: cannot make a semispace inaccessible");
}

value *try_alloc(uintnat words, header_t hd) {
  Guard g(heap_mutex);
  if (static_cast<uintnat>(heap.cur.end() - heap.ptr) < words)
    return nullptr;
  value *p = heap.ptr;
  heap.ptr += words;
  p[0] = static_cast<value>(hd);
  return p + 1;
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

bool misaligned(value v) {
  return (static_cast<uintnat>(v) & (sizeof(value) - 1)) != 0;
}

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
  {
    Guard g(roots_mutex);
    for (value *root : *global_roots)
      forward_root(&c, *root, root);
  }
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

void heap_init(uintnat wsize) {
  heap.finalizable = new std::vector<value>();
  global_roots = new std::unordered_set<value *>();
  heap.cur = map_space(wsize, true);
  heap.spare = map_space(wsize, false);
  if (heap.cur.start == nullptr || heap.spare.start == nullptr)
    fatal("velk_runtime_init: cannot map a heap of %lu words", static_cast<unsigned long>(wsize));
  heap.ptr = heap.cur.start;
  stat_heap_wsize.store(heap.cur.wsize, std::memory_order_relaxed);
  gc_stress_period = stress_period_from_environment();
}

bool in_collector() {
  return collecting;
}

void collect(velk_domain_state *s, uintnat request_words, bool forced) {
  velk_domain_internal *self = s->internal;
  uintnat seen = stat_collections.load(std::memory_order_acquire);
  domain_lock_release(self);
  gc_mutex.lock();
  if (!forced && stat_collections.load(std::memory_order_acquire) != seen) {
    // Another domain collected meanwhile: the caller tries its allocation again.
    gc_mutex.unlock();
    domain_lock_acquire(self);
    join_pending_collection(s);
    return;
  }
  {
    Guard g(gc_state_mutex);
    gc_pending.store(true, std::memory_order_seq_cst);
  }
  int ids[4096];
  int n = live_domain_ids(ids);
  for (int i = 0; i < n; ++i)
    domain_lock_acquire(domain_state(ids[i])->internal);
  domains_mutex.lock();
  heap_mutex.lock();
  collecting = true;
  run_collection(ids, n, request_words);
  collecting = false;
  heap_mutex.unlock();
  domains_mutex.unlock();
  {
    Guard g(gc_state_mutex);
    gc_pending.store(false, std::memory_order_seq_cst);
    gc_done_cv.broadcast();
  }
  for (int i = 0; i < n; ++i)
    if (ids[i] != s->id)
      domain_lock_release(domain_state(ids[i])->internal);
  gc_mutex.unlock();
}

value alloc_block(velk_domain_state *s, uintnat wosize, unsigned tag) {
  if (finalizing)
    fatal("velk_alloc: a finalizer must not allocate");
  safepoint(s);
  if (wosize > (static_cast<uintnat>(1) << 40) || fault(VELK_FAULT_ALLOC))
    velk_raise_out_of_memory();
  uintnat words = words_of(wosize);
  header_t hd = Make_header(wosize, tag);
  if (gc_stress_period != 0 && stress_collection_due())
    collect(s, words, true);
  value *p = try_alloc(words, hd);
  for (int attempt = 0; p == nullptr; ++attempt) {
    if (attempt == 2)
      velk_raise_out_of_memory();
    collect(s, words, attempt == 1);
    p = try_alloc(words, hd);
  }
  if (memprof_thread_s *m = s->internal->memprof_current)
    m->words.fetch_add(words, std::memory_order_relaxed);
  return reinterpret_cast<value>(p);
}

void register_root(value *root) {
  Guard g(roots_mutex);
  global_roots->insert(root);
}

void modify_registered_root(value *root, value v) {
  {
    Guard g(roots_mutex);
    if (global_roots->count(root) == 0)
      fatal("velk_modify_generational_global_root: %p is not a registered root",
            static_cast<void *>(root));
  }
  *root = v;
}

void scan_context(scanning_action action, void *data, velk__roots_block *local_roots,
                  stack_info *stack, value *gc_regs, const char *who) {
  uintnat blocks = 0;
  for (velk__roots_block *b = local_roots; b != nullptr; b = b->next) {
    if (++blocks > 10000000)
      fatal("%s: the chain of local roots loops", who);
    if (b->ntables < 0 || b->ntables > 5 || b->nitems < 0)
      fatal("%s: a block of local roots at %p is corrupted", who, static_cast<void *>(b));
    for (intnat i = 0; i < b->ntables; ++i)
      for (intnat j = 0; j < b->nitems; ++j)
        action(data, b->tables[i][j], &b->tables[i][j]);
  }
  if (stack != nullptr) {
    check_stack(stack, who);
    for (value *p = stack->sp; p < stack->base; ++p)
      action(data, *p, p);
  }
  if (gc_regs != nullptr)
    for (int i = 0; i < VELK_GC_REGS; ++i)
      action(data, gc_regs[i], &gc_regs[i]);
}

} // namespace velk_rt

using namespace velk_rt;

namespace {

bool allocatable_tag(unsigned tag) {
  return tag <= Last_plain_tag || tag == Closure_tag || tag == Exception_tag || tag == String_tag;
}

int compare_values(value v1, value v2) {
  for (;;) {
    if (v1 == v2)
      return 0;
    if (Is_long(v1) || Is_long(v2)) {
      if (Is_long(v1) && Is_long(v2))
        return Long_val(v1) < Long_val(v2) ? -1 : 1;
      return Is_long(v1) ? -1 : 1; // immediates before blocks
    }
    unsigned t1 = Tag_val(v1), t2 = Tag_val(v2);
    if (t1 != t2)
      return t1 < t2 ? -1 : 1;
    switch (t1) {
    case String_tag: {
      uintnat l1 = velk_string_length(v1), l2 = velk_string_length(v2);
      int r = memcmp(String_val(v1), String_val(v2), std::min(l1, l2));
      if (r != 0)
        return r < 0 ? -1 : 1;
      return l1 == l2 ? 0 : l1 < l2 ? -1 : 1;
    }
    case Custom_tag: {
      const custom_operations *o1 = Custom_ops_val(v1), *o2 = Custom_ops_val(v2);
      if (o1 != o2) {
        int r = strcmp(o1->identifier, o2->identifier);
        return r < 0 ? -1 : r > 0 ? 1 : (o1 < o2 ? -1 : 1);
      }
      if (o1->compare == nullptr)
        velk_raise(
            velk_make_exception("Invalid_argument", velk_copy_string("compare: abstract value")));
      int r = o1->compare(v1, v2);
      return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    case Closure_tag:
      velk_raise(
          velk_make_exception("Invalid_argument", velk_copy_string("compare: functional value")));
    default: {
      uintnat s1 = Wosize_val(v1), s2 = Wosize_val(v2);
      if (s1 != s2)
        return s1 < s2 ? -1 : 1;
      if (s1 == 0)
        return 0;
      for (uintnat i = 0; i + 1 < s1; ++i) {
        int r = compare_values(Field(v1, i), Field(v2, i));
        if (r != 0)
          return r;
      }
      v1 = Field(v1, s1 - 1);
      v2 = Field(v2, s1 - 1);
    }
    }
  }
}

} // namespace

extern "C" {

value velk_alloc(uintnat wosize, unsigned tag) {
  velk_domain_state *s = running_domain("velk_alloc");
  if (!allocatable_tag(tag))
    fatal("velk_alloc: blocks of tag %u cannot be made this way", tag);
  value v = alloc_block(s, wosize, tag);
  if (tag == String_tag) {
    // NUL bytes: a string of the largest length that fits.
    memset(block_ptr(v), 0, wosize * sizeof(value));
    return v;
  }
  for (uintnat i = 0; i < wosize; ++i)
    Field(v, i) = Val_unit;
  return v;
}

value velk_alloc_3(unsigned tag, value a, value b, value c) {
  velk_domain_state *s = running_domain("velk_alloc_3");
  if (tag > Last_plain_tag)
    fatal("velk_alloc_3: blocks of tag %u cannot be made this way", tag);
  velk__roots_block roots{s->local_roots, 3, 1, {&a, &b, &c}};
  s->local_roots = &roots;
  value v;
  try {
    v = alloc_block(s, 3, tag);
  } catch (...) {
    s->local_roots = roots.next;
    throw;
  }
  s->local_roots = roots.next;
  Field(v, 0) = a;
  Field(v, 1) = b;
  Field(v, 2) = c;
  return v;
}

value velk_alloc_custom(const struct custom_operations *ops, uintnat size, uintnat mem,
                        uintnat max) {
  (void)mem;
  (void)max;
  velk_domain_state *s = running_domain("velk_alloc_custom");
  uintnat wosize = 1 + (size + sizeof(value) - 1) / sizeof(value);
  value v = alloc_block(s, wosize, Custom_tag);
  Custom_ops_val(v) = ops;
  memset(Data_custom_val(v), 0, (wosize - 1) * sizeof(value));
  if (ops->finalize != nullptr) {
    Guard g(heap_mutex);
    heap.finalizable->push_back(v);
  }
  return v;
}

value velk_copy_string(const char *str) {
  velk_domain_state *s = running_domain("velk_copy_string");
  size_t len = strlen(str);
  uintnat wosize = (len + sizeof(value)) / sizeof(value);
  value v = alloc_block(s, wosize, String_tag);
  auto *bytes = reinterpret_cast<unsigned char *>(v);
  size_t total = wosize * sizeof(value);
  memset(bytes, 0, total);
  memcpy(bytes, str, len);
  // The last byte says how many bytes of padding follow the string; it is 0 (and is the string's
  // NUL) when exactly one byte is left over.
  bytes[total - 1] = static_cast<unsigned char>(total - 1 - len);
  return v;
}

uintnat velk_string_length(value str) {
  size_t total = Wosize_val(str) * sizeof(value);
  if (total == 0)
    return 0;
  return total - 1 - reinterpret_cast<const unsigned char *>(str)[total - 1];
}

value velk_alloc_closure(velk_closure_code code, uintnat env_size) {
  velk_domain_state *s = running_domain("velk_alloc_closure");
  value v = alloc_block(s, 1 + env_size, Closure_tag);
  Closure_code_val(v) = code;
  for (uintnat i = 0; i < env_size; ++i)
    Closure_env_val(v, i) = Val_unit;
  return v;
}

void velk_modify(value *fp, value v) {
  *fp = v;
}

void velk_register_generational_global_root(value *root) {
  register_root(root);
}

void velk_remove_generational_global_root(value *root) {
  if (is_last_exn_root(root))
    fatal("velk_remove_generational_global_root: %p is a domain's last-exception root, which "
          "stays registered",
          static_cast<void *>(root));
  Guard g(roots_mutex);
  if (global_roots->erase(root) == 0)
    fatal("velk_remove_generational_global_root: %p is not a registered root",
          static_cast<void *>(root));
}

void velk_modify_generational_global_root(value *root, value v) {
  record(VELK_EV_MODIFY_GENERATIONAL_GLOBAL_ROOT, reinterpret_cast<uintnat>(root));
  modify_root(root, v);
}

int velk_compare(value v1, value v2) {
  return compare_values(v1, v2);
}

void velk_gc_collect(void) {
  collect(running_domain("velk_gc_collect"), 0, true);
}

void velk_do_local_roots(scanning_action action, scanning_action_flags flags, void *fdata,
                         struct velk__roots_block *local_roots, struct stack_info *stack,
                         value *gc_regs) {
  (void)flags;
  record(VELK_EV_DO_LOCAL_ROOTS, reinterpret_cast<uintnat>(stack));
  scan_context(action, fdata, local_roots, stack, gc_regs, "velk_do_local_roots");
}

void velk_gc_stats(struct velk_gc_stats *out) {
  out->collections = stat_collections.load(std::memory_order_relaxed);
  out->words_copied_last = stat_words_copied_last.load(std::memory_order_relaxed);
  out->finalizers_run = stat_finalizers_run.load(std::memory_order_relaxed);
  out->heap_wsize = stat_heap_wsize.load(std::memory_order_relaxed);
}

int velk_is_valid_value(value v) {
  if (Is_long(v))
    return 1;
  if (misaligned(v))
    return 0;
  // The collector's own hooks may ask; it holds heap_mutex already.
  if (!collecting)
    heap_mutex.lock();
  bool found = false;
  value *target = block_ptr(v);
  if (target > heap.cur.start && target < heap.ptr) {
    for (value *p = heap.cur.start; p < heap.ptr;
         p += words_of(Wosize_hd(static_cast<header_t>(p[0])))) {
      if (p + 1 == target) {
        found = true;
        break;
      }
      if (p + 1 > target)
        break;
    }
  }
  if (!collecting)
    heap_mutex.unlock();
  return found ? 1 : 0;
}

} // extern "C"

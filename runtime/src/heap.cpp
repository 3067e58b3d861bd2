// SPDX-License-Identifier: MIT
// The managed heap: one heap shared by every domain, two semispaces and a bump allocator, and
// the interface's allocations (velk_alloc and its kin, strings, closures, custom blocks).
//
// Allocation takes heap_mutex for the bump and the block's header only; every allocation is a
// safepoint first (it joins a pending collection and takes a pending interrupt; blocking.cpp). When
// the space is full, the allocating domain collects (collector.cpp), and tries again; a request
// that still does not fit after a forced collection raises Out_of_memory. The other semispace is
// inaccessible (PROT_NONE) until it is the destination of the next collection. Custom blocks with a
// finalizer are entered in the finalizable table, which the collector sweeps.
//
// The collector stress mode (VELK_GC_STRESS) adds a forced collection before every N-th
// allocation; see stress_collection_due.
//
// Shared state:
//   heap (spaces, bump pointer, finalizable table): heap_mutex; the collector also holds every
//     domain lock, so no domain runs while blocks move.
//   gc_stress_period: fixed by heap_init, read anywhere; gc_stress_count: relaxed atomic.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "heap.h"
#include "internal.h"
#include "velk/setting.hpp"

extern "C" {
// LeakSanitizer, when it is linked in, scans the current semispace for pointers to native
// memory (the payloads of custom blocks own such memory).
void __lsan_register_root_region(const void *p, size_t size) __attribute__((weak));
void __lsan_unregister_root_region(const void *p, size_t size) __attribute__((weak));
}

namespace velk_rt {

Mutex heap_mutex;
Heap heap;

namespace {

// The collector stress mode (VELK_GC_STRESS=N): every N-th allocation of the process first runs
// a full moving collection, so that a value someone forgot to report as a root is stale at
// once instead of after a rare, timing-dependent collection. 0 is off. The period is fixed by
// heap_init before any domain allocates; the count is shared by all domains (relaxed: only the
// rhythm depends on it, not what any thread sees of the heap).
uintnat gc_stress_period = 0;
std::atomic<uintnat> gc_stress_count{0};

uintnat stress_period_from_environment() {
  // Empty is off, as unset is: a script may pass the variable on with nothing in it.
  const char *text = getenv("VELK_GC_STRESS");
  if (text == nullptr || *text == '\0')
    return 0;
  constexpr uintnat max_period = static_cast<uintnat>(1) << 40;
  uintnat period = 0;
  if (!velk::setting::parse(text, 0, max_period, &period)) {
    char refusal[256];
    velk::setting::describe_refusal(refusal, sizeof refusal, "VELK_GC_STRESS", text, 0, max_period);
    fatal("velk_runtime_init: %s (0 is off, N collects before every N-th allocation)", refusal);
  }
  return period;
}

bool stress_collection_due() {
  return gc_stress_count.fetch_add(1, std::memory_order_relaxed) % gc_stress_period ==
         gc_stress_period - 1;
}

uintnat page_words() {
  return static_cast<uintnat>(sysconf(_SC_PAGESIZE)) / sizeof(value);
}

} // namespace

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
  // A collection runs inside somebody's allocation: advice refused leaves their errno alone.
  int saved_errno = errno;
  madvise(s.start, s.bytes(), MADV_DONTNEED);
  errno = saved_errno;
  if (mprotect(s.start, s.bytes(), PROT_NONE) != 0)
    fatal("collector: cannot make a semispace inaccessible");
}

namespace {

value *try_alloc(uintnat words, header_t hd) {
  Guard g(heap_mutex);
  if (static_cast<uintnat>(heap.cur.end() - heap.ptr) < words)
    return nullptr;
  value *p = heap.ptr;
  heap.ptr += words;
  p[0] = static_cast<value>(hd);
  return p + 1;
}

} // namespace

void heap_init(uintnat wsize) {
  heap.finalizable = new std::vector<value>();
  heap.cur = map_space(wsize, true);
  heap.spare = map_space(wsize, false);
  if (heap.cur.start == nullptr || heap.spare.start == nullptr)
    fatal("velk_runtime_init: cannot map a heap of %lu words", static_cast<unsigned long>(wsize));
  heap.ptr = heap.cur.start;
  stat_heap_wsize.store(heap.cur.wsize, std::memory_order_relaxed);
  gc_stress_period = stress_period_from_environment();
}

value alloc_block(velk_domain_state *s, uintnat wosize, unsigned tag) {
  if (finalizing)
    fatal("velk_alloc: a finalizer must not allocate");
  allocation_safepoint(s);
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

} // namespace velk_rt

using namespace velk_rt;

namespace {

bool allocatable_tag(unsigned tag) {
  return tag <= Last_plain_tag || tag == Closure_tag || tag == Exception_tag || tag == String_tag;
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

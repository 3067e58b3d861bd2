// SPDX-License-Identifier: MIT
// The runtime's native allocator: velk_stat_* with the count of the blocks alive
// (velk_live_counts) and fault injection (velk_fault_arm), the small blocks of thread contexts
// (stack headers, new threads' stacks), and the slots of alternate signal stacks.
//
// Small blocks (up to max_small bytes) come from size-class pools, one set per domain (and one
// for threads bound to none): a pool carves 64 KiB slabs from one region reserved at the first
// use, each slab's head keeping a bit per block, set while the block is free. A pool gives out
// its lowest free block. So the blocks of one kind that a domain makes one after another (its
// thread records, its stack headers, its threads' stacks, their profiler states) lie side by
// side in few pages, in the order of their making, whether they are fresh or reuse blocks that
// ended threads gave back in any order: the collector's walk over a domain's waiting threads
// reads them in order, and an idle thread's share of a page is its blocks' size. A block goes
// back to the pool of its slab, whichever thread frees it; freeing one twice, or a pointer into
// one, is fatal. Larger blocks, and every block once the region is used up, come from malloc;
// native_free tells the two apart by address.
//
// Signal-stack slots come from chunks mapped for them and are given out untouched: the handle
// that names a slot (its magic word, its place and size) lives in a small block, apart from the
// slot, so a thread that installs a signal stack and never takes a signal touches none of it.
// A freed slot is kept for the next thread.
//
// Under AddressSanitizer the blocks of a pool are poisoned while they are free, so that a use
// after velk_stat_free is reported as it is with malloc; LeakSanitizer scans the slabs for
// pointers to malloc'd memory.
//
//   the pools, the slabs' heads, region_next, free_slots: pool_mutex (a leaf; velk_fork holds
//     it across fork). A slot's handle is written under pool_mutex, and read without it by the
//     thread it was given to.
//   region: set once under pool_mutex, read anywhere (see its declaration).
//   domain_pools: made by memory_init at start-up, before any other thread exists.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <sanitizer/asan_interface.h>

#include "internal.h"

extern "C" {
void __lsan_register_root_region(const void *p, size_t size) __attribute__((weak));
}

namespace velk_rt {

Mutex pool_mutex;

namespace {

constexpr size_t granule = 16;
constexpr size_t class_count = max_small / granule;
constexpr size_t slab_bytes = 64 * 1024;
constexpr size_t region_bytes = 256 * 1024 * 1024;
constexpr size_t slots_per_chunk = 64;
constexpr uintnat Sigstack_magic = 0x5349475354414b53ULL; // a signal-stack slot in use

struct ClassPool;

// The head of a slab, at its start; its blocks follow, all of one size. Bit i of free_bits is
// set while block i is free, and bit w of free_words while free_bits[w] has a bit set, so the
// lowest free block is two count-trailing-zeros away.
struct SlabHead {
  ClassPool *pool;
  SlabHead *next; // the pool's next slab, at a higher address (slabs are carved in order)
  uint32_t block; // bytes
  uint32_t blocks;
  uint64_t free_words;
  uint64_t free_bits[64];
};
// Blocks start on a cache line of their own.
constexpr size_t head_bytes = (sizeof(SlabHead) + 63) / 64 * 64;
static_assert((slab_bytes - head_bytes) / granule <= 64 * 64, "free_bits has a bit per block");

// A pool gives out its lowest free block: every slab before `cursor` is full (null: every slab
// is), `last` is the slab carved last.
struct ClassPool {
  SlabHead *cursor = nullptr;
  SlabHead *last = nullptr;
};

struct PoolSet {
  ClassPool classes[class_count];
};

PoolSet unbound_pools;
PoolSet *domain_pools = nullptr;
// Set once, under pool_mutex, before any block of it is handed out; read without the mutex by
// native_free (acquire: pairs with the release store that published it).
std::atomic<char *> region{nullptr};
char *region_next = nullptr;
bool region_tried = false;

struct SignalStack {
  uintnat magic; // Sigstack_magic while given out
  void *base;
  size_t size;
  SignalStack *next_free;
};
SignalStack *free_slots = nullptr;

bool in_region(const void *p) {
  const char *r = region.load(std::memory_order_acquire);
  return r != nullptr && static_cast<size_t>(static_cast<const char *>(p) - r) < region_bytes;
}

void *map_untouched(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  // A transparent huge page would make the first touch of any block cost two megabytes. A
  // kernel without them refuses the advice (EINVAL), which must not reach the caller's errno.
  int saved_errno = errno;
  madvise(p, bytes, MADV_NOHUGEPAGE);
  errno = saved_errno;
  return p;
}

// With pool_mutex held: a fresh slab for `pool`, every block free, or null once the region is
// used up. Only its head is written: its blocks' pages are touched as they are given out.
SlabHead *new_slab(ClassPool *pool, size_t block) {
  if (!region_tried) {
    region_tried = true;
    region_next = static_cast<char *>(map_untouched(region_bytes));
    region.store(region_next, std::memory_order_release);
  }
  char *start = region.load(std::memory_order_relaxed);
  if (start == nullptr || region_next == start + region_bytes)
    return nullptr;
  auto *slab = reinterpret_cast<SlabHead *>(region_next);
  region_next += slab_bytes;
  slab->pool = pool;
  slab->next = nullptr;
  slab->block = static_cast<uint32_t>(block);
  slab->blocks = static_cast<uint32_t>((slab_bytes - head_bytes) / block);
  slab->free_words = 0;
  for (uint32_t w = 0; w < 64; ++w) {
    uint32_t first = w * 64;
    uint32_t here = slab->blocks > first ? std::min<uint32_t>(slab->blocks - first, 64) : 0;
    slab->free_bits[w] = here == 64 ? ~uint64_t(0) : (uint64_t(1) << here) - 1;
    if (here != 0)
      slab->free_words |= uint64_t(1) << w;
  }
  if (pool->last != nullptr)
    pool->last->next = slab;
  pool->last = slab;
  char *blocks = reinterpret_cast<char *>(slab) + head_bytes;
  ASAN_POISON_MEMORY_REGION(blocks, slab_bytes - head_bytes);
  if (__lsan_register_root_region != nullptr)
    __lsan_register_root_region(blocks, slab_bytes - head_bytes);
  return slab;
}

PoolSet &pools_of_caller() {
  velk_domain_state *s = velk_state;
  return s != nullptr && domain_pools != nullptr ? domain_pools[s->id] : unbound_pools;
}

// With pool_mutex held: the pool's lowest free block. Lowest first keeps each pool packed at
// the low end of its slabs, and blocks given out one after another lie in ascending order,
// however the blocks they reuse were given back: the records and stacks of threads made after
// others ended lie as those of the first threads do, side by side in the order of their making,
// and the collector's walk over them reads memory in order instead of jumping across pages.
void *small_alloc(size_t size) {
  size_t c = (size - 1) / granule;
  ClassPool *pool = &pools_of_caller().classes[c];
  SlabHead *slab = pool->cursor;
  while (slab != nullptr && slab->free_words == 0)
    slab = slab->next;
  if (slab == nullptr && (slab = new_slab(pool, (c + 1) * granule)) == nullptr)
    return nullptr;
  pool->cursor = slab;
  unsigned w = static_cast<unsigned>(__builtin_ctzll(slab->free_words));
  unsigned i = static_cast<unsigned>(__builtin_ctzll(slab->free_bits[w]));
  slab->free_bits[w] &= slab->free_bits[w] - 1;
  if (slab->free_bits[w] == 0)
    slab->free_words &= ~(uint64_t(1) << w);
  char *p = reinterpret_cast<char *>(slab) + head_bytes + (w * 64 + i) * size_t(slab->block);
  ASAN_UNPOISON_MEMORY_REGION(p, size);
  return p;
}

// With pool_mutex held; `p` lies in the region. A pointer that is no block given out, or a block
// freed twice, ends the process: either would give one block to two owners.
void small_free(void *p) {
  char *start = region.load(std::memory_order_relaxed);
  size_t offset = static_cast<size_t>(static_cast<char *>(p) - start);
  auto *slab = reinterpret_cast<SlabHead *>(start + offset / slab_bytes * slab_bytes);
  size_t in_slab = offset % slab_bytes;
  if (reinterpret_cast<char *>(slab) >= region_next || in_slab < head_bytes ||
      (in_slab - head_bytes) % slab->block != 0 ||
      (in_slab - head_bytes) / slab->block >= slab->blocks)
    fatal("velk_stat_free: %p is not a block that the allocator gave out", p);
  size_t i = (in_slab - head_bytes) / slab->block;
  uint64_t bit = uint64_t(1) << (i % 64);
  if ((slab->free_bits[i / 64] & bit) != 0)
    fatal("velk_stat_free: %p is not a block in use (freed twice?)", p);
  ASAN_POISON_MEMORY_REGION(p, slab->block);
  slab->free_bits[i / 64] |= bit;
  slab->free_words |= uint64_t(1) << (i / 64);
  ClassPool *pool = slab->pool;
  if (pool->cursor == nullptr || slab < pool->cursor)
    pool->cursor = slab;
}

// Maps `slots_per_chunk` fresh slots of `size` bytes and puts those it can give a handle to in
// the free list; false when it added none. The mapping is made without pool_mutex (a system call
// that other threads' allocations need not wait for), the handles under it. Slots left without a
// handle could never be given out: their part of the mapping goes back at once, all of it when
// not even the first got one.
bool add_slot_chunk(size_t size) {
  // Outside pool_mutex: a fault point takes faults_mutex, another leaf.
  const bool no_handles = fault(VELK_FAULT_SIGNAL_STACK_HANDLE);
  auto *chunk = static_cast<char *>(map_untouched(size * slots_per_chunk));
  if (chunk == nullptr)
    return false;
  live_signal_stack_slots.fetch_add(static_cast<intnat>(slots_per_chunk),
                                    std::memory_order_relaxed);
  size_t with_handle = 0;
  {
    Guard g(pool_mutex);
    for (; with_handle < slots_per_chunk && !no_handles; ++with_handle) {
      auto *slot = static_cast<SignalStack *>(small_alloc(sizeof(SignalStack)));
      if (slot == nullptr)
        slot = static_cast<SignalStack *>(malloc(sizeof(SignalStack)));
      if (slot == nullptr)
        break;
      *slot = {0, chunk + with_handle * size, size, free_slots};
      free_slots = slot;
    }
  }
  if (with_handle < slots_per_chunk) {
    munmap(chunk + with_handle * size, (slots_per_chunk - with_handle) * size);
    live_signal_stack_slots.fetch_sub(static_cast<intnat>(slots_per_chunk - with_handle),
                                      std::memory_order_relaxed);
  }
  return with_handle > 0;
}

} // namespace

void memory_init(uintnat max_domains) {
  domain_pools = new PoolSet[max_domains];
}

void *native_alloc(size_t size) {
  if (size == 0)
    size = 1;
  if (size <= max_small) {
    Guard g(pool_mutex);
    if (void *p = small_alloc(size))
      return p;
  }
  return malloc(size);
}

void native_free(void *p) {
  if (p == nullptr)
    return;
  if (!in_region(p)) {
    free(p);
    return;
  }
  Guard g(pool_mutex);
  small_free(p);
}

void *signal_stack_alloc(void **base, size_t *size) {
  // At least what the system asks for, and room for the runtime's handlers.
  static const size_t slot_bytes = [] {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = std::max<size_t>(static_cast<size_t>(SIGSTKSZ), 64 * 1024);
    return (bytes + page - 1) / page * page;
  }();
  for (;;) {
    {
      Guard g(pool_mutex);
      if (SignalStack *slot = free_slots) {
        free_slots = slot->next_free;
        slot->magic = Sigstack_magic;
        slot->next_free = nullptr;
        *base = slot->base;
        *size = slot->size;
        return slot;
      }
    }
    // Another thread may take the new slots first; then this one maps again.
    if (!add_slot_chunk(slot_bytes))
      return nullptr;
  }
}

void *signal_stack_base(void *handle, size_t *size) {
  auto *slot = static_cast<SignalStack *>(handle);
  if (slot->magic != Sigstack_magic)
    return nullptr;
  *size = slot->size;
  return slot->base;
}

void signal_stack_free(void *handle) {
  auto *slot = static_cast<SignalStack *>(handle);
  Guard g(pool_mutex);
  slot->magic = 0;
  slot->next_free = free_slots;
  free_slots = slot;
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

void *velk_stat_alloc(size_t size) {
  if (fault(VELK_FAULT_STAT_ALLOC))
    velk_raise_out_of_memory();
  void *p = native_alloc(size);
  if (p == nullptr)
    velk_raise_out_of_memory();
  live_stat_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void *velk_stat_alloc_noexc(size_t size) {
  if (fault(VELK_FAULT_STAT_ALLOC_NOEXC))
    return nullptr;
  void *p = native_alloc(size);
  if (p != nullptr)
    live_stat_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void *velk_stat_calloc_noexc(size_t count, size_t size) {
  if (fault(VELK_FAULT_STAT_CALLOC_NOEXC))
    return nullptr;
  size_t bytes = 0;
  if (__builtin_mul_overflow(count != 0 ? count : 1, size != 0 ? size : 1, &bytes))
    return nullptr;
  void *p = native_alloc(bytes);
  if (p == nullptr)
    return nullptr;
  memset(p, 0, bytes);
  live_stat_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void velk_stat_free(void *p) {
  if (p == nullptr)
    return;
  live_stat_blocks.fetch_sub(1, std::memory_order_relaxed);
  native_free(p);
}

} // extern "C"

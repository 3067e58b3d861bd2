// The native allocator of the runtime's interface: malloc underneath, with a count of the blocks
// alive (velk_live_counts) and fault injection (velk_fault_arm).
#include <stdlib.h>

#include "internal.h"

using namespace velk_rt;

extern "C" {

void *velk_stat_alloc(size_t size) {
  if (fault(VELK_FAULT_STAT_ALLOC))
    velk_raise_out_of_memory();
  void *p = malloc(size != 0 ? size : 1);
  if (p == nullptr)
    velk_raise_out_of_memory();
  live_stat_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void *velk_stat_alloc_noexc(size_t size) {
  if (fault(VELK_FAULT_STAT_ALLOC_NOEXC))
    return nullptr;
  void *p = malloc(size != 0 ? size : 1);
  if (p != nullptr)
    live_stat_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void *velk_stat_calloc_noexc(size_t count, size_t size) {
  if (fault(VELK_FAULT_STAT_CALLOC_NOEXC))
    return nullptr;
  void *p = calloc(count != 0 ? count : 1, size != 0 ? size : 1);
  if (p != nullptr)
    live_stat_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void velk_stat_free(void *p) {
  if (p == nullptr)
    return;
  live_stat_blocks.fetch_sub(1, std::memory_order_relaxed);
  free(p);
}

} // extern "C"

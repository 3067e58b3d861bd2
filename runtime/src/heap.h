/* SPDX-License-Identifier: MIT */
// The heap's layout, shared by the allocator (heap.cpp) and the collector (collector.cpp) and by
// nothing else: the two semispaces, the bump pointer, the table of finalizable blocks, and the
// arithmetic of blocks. The rest of the runtime allocates through alloc_block (internal.h).
//
//   heap: under heap_mutex; the collector also holds every domain lock, so no domain runs while
//     blocks move.
#ifndef VELK_RUNTIME_HEAP_H
#define VELK_RUNTIME_HEAP_H

#include <vector>

#include "internal.h"

#pragma GCC visibility push(hidden)

namespace velk_rt {

// The heap's layout, which the collector (collector.cpp) reads and rewrites.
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

extern Heap heap;

// A semispace of `wsize` words or more (whole pages), accessible or not; empty on failure.
Space map_space(uintnat wsize, bool accessible);
void open_space(const Space &s);
// The space stays reserved; its pages go back to the system.
void close_space(const Space &s);

// The words of a block of `wosize` fields, its header included (a block of no fields takes one).
inline uintnat words_of(uintnat wosize) {
  return 1 + (wosize == 0 ? 1 : wosize);
}

inline value *block_ptr(value v) {
  return reinterpret_cast<value *>(v);
}

inline bool misaligned(value v) {
  return (static_cast<uintnat>(v) & (sizeof(value) - 1)) != 0;
}

} // namespace velk_rt

#pragma GCC visibility pop

#endif

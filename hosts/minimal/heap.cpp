// SPDX-License-Identifier: MIT
// The managed heap: blocks from malloc, one list of them all, and a mark-and-sweep collector
// that never moves a block and poisons what it frees.
//
// A block is [prefix: next, state, bytes][header][fields...]; a value points at field 0, with
// the header right before it as <velk/values.h> has it. `state` is Live_magic, with its low bit
// as the mark during a collection, or Freed_magic once swept.
//
// A collection runs on the thread that holds domain 0's lock, the only domain: no other thread
// can touch a value meanwhile, so the world is stopped by holding the lock. It marks from the
// domain state (local roots, the live part of its managed stack, its register area), the global
// roots, the exceptions in flight and the threads library's root hook; then it finalizes the
// dead custom blocks, and poisons every dead block: header and fields become Poison_word, an
// even word that points nowhere (dereferencing it faults), and the block goes to a quarantine of
// Quarantine_bytes, whose oldest blocks are given back to malloc as new ones come in. So a
// value that somebody held without reporting it as a root reads poison at its next use (or,
// reached by a later collection, ends the process with a message), instead of reading a new
// block that happens to live at the same address.
//
// The stress mode (velk_minimal_stress) collects at every allocation and every other safepoint,
// so that a value held across one without being a root reads poison at once.
//
// Every piece of state here belongs to the holder of the domain lock, but `stress`, which is set
// before the runtime starts and only read afterwards.
#include <stdlib.h>
#include <string.h>

#include <unordered_set>
#include <vector>

#include "internal.h"
#include "velk_minimal.h"

namespace minimal {

namespace {

constexpr uintnat Live_magic = 0x4c49564542304b30ULL; // its low bit is the mark
constexpr uintnat Freed_magic = 0x4652454544424b31ULL;
constexpr uintnat Poison_word = 0xdeadbeefdeadbee0ULL;
constexpr size_t Quarantine_bytes = 16 << 20;
constexpr uintnat Min_collection_words = 64 * 1024;

struct Prefix {
  Prefix *next;
  uintnat state;
  size_t bytes;
};

Prefix *blocks = nullptr; // every live block
Prefix *quarantine_oldest = nullptr;
Prefix *quarantine_newest = nullptr;
size_t quarantine_bytes = 0;
uintnat words_since_collection = 0;
uintnat collection_words = Min_collection_words;
bool finalizing = false;
bool stress = false;
std::vector<value> *mark_stack = nullptr;
std::unordered_set<value *> *global_roots = nullptr;

Prefix *prefix_of(value v) {
  return reinterpret_cast<Prefix *>(reinterpret_cast<header_t *>(v) - 1) - 1;
}

value value_of(Prefix *p) {
  return reinterpret_cast<value>(reinterpret_cast<header_t *>(p + 1) + 1);
}

// The scanning action of the collector: marks the block `v` (a root held at `p`) and queues it.
void mark(void *, value v, value *p) {
  if (Is_long(v))
    return;
  Prefix *b = prefix_of(v);
  if ((b->state & ~uintnat{1}) != Live_magic)
    fatal("collector: the word at %p holds %#lx, which is not a live block (freed by an earlier "
          "collection: some root was not reported)",
          static_cast<void *>(p), static_cast<unsigned long>(v));
  if (b->state == (Live_magic | 1))
    return;
  b->state = Live_magic | 1;
  mark_stack->push_back(v);
}

void mark_fields(value v) {
  unsigned tag = Tag_val(v);
  if (tag == String_tag || tag == Custom_tag)
    return;
  for (uintnat i = tag == Closure_tag ? 1 : 0; i < Wosize_val(v); ++i)
    mark(nullptr, Field(v, i), &Field(v, i));
}

void poison_and_quarantine(Prefix *b) {
  value v = value_of(b);
  for (uintnat i = 0; i < Wosize_val(v); ++i)
    Field(v, i) = static_cast<value>(Poison_word);
  Hd_val(v) = Poison_word;
  b->state = Freed_magic;
  b->next = nullptr;
  if (quarantine_newest != nullptr)
    quarantine_newest->next = b;
  else
    quarantine_oldest = b;
  quarantine_newest = b;
  quarantine_bytes += b->bytes;
  while (quarantine_bytes > Quarantine_bytes) {
    Prefix *old = quarantine_oldest;
    quarantine_oldest = old->next;
    if (quarantine_oldest == nullptr)
      quarantine_newest = nullptr;
    quarantine_bytes -= old->bytes;
    free(old);
  }
}

void collect(velk_domain_state *s) {
  scan_context(mark, nullptr, s->local_roots, s->current_stack, s->gc_regs);
  for (value *root : *global_roots)
    mark(nullptr, *root, root);
  scan_inflight(mark, nullptr);
  if (scan_roots_hook hook = velk_scan_roots_hook.load(std::memory_order_acquire))
    hook(mark, 0, nullptr, s);
  while (!mark_stack->empty()) {
    value v = mark_stack->back();
    mark_stack->pop_back();
    mark_fields(v);
  }
  // Unlink the dead first: a finalizer may read its own block, never a block already poisoned.
  Prefix *dead = nullptr;
  uintnat live_words = 0;
  for (Prefix **link = &blocks; *link != nullptr;) {
    Prefix *b = *link;
    if (b->state == (Live_magic | 1)) {
      b->state = Live_magic;
      live_words += b->bytes / sizeof(value);
      link = &b->next;
    } else {
      *link = b->next;
      b->next = dead;
      dead = b;
    }
  }
  finalizing = true;
  for (Prefix *b = dead; b != nullptr; b = b->next) {
    value v = value_of(b);
    if (Tag_val(v) == Custom_tag && Custom_ops_val(v)->finalize != nullptr)
      Custom_ops_val(v)->finalize(v);
  }
  finalizing = false;
  while (dead != nullptr) {
    Prefix *next = dead->next;
    poison_and_quarantine(dead);
    dead = next;
  }
  words_since_collection = 0;
  collection_words = live_words > Min_collection_words ? live_words : Min_collection_words;
}

Prefix *try_malloc(size_t bytes) {
  return static_cast<Prefix *>(malloc(bytes));
}

bool allocatable_tag(unsigned tag) {
  return tag <= Last_plain_tag || tag == Closure_tag || tag == Exception_tag || tag == String_tag;
}

} // namespace

void heap_init() {
  mark_stack = new std::vector<value>();
  global_roots = new std::unordered_set<value *>();
}

value alloc_block(velk_domain_state *s, uintnat wosize, unsigned tag) {
  if (finalizing)
    fatal("velk_alloc: a finalizer must not allocate");
  // A safepoint first: the interrupt hook may hand the domain to other threads, which allocate
  // and collect, before this allocation's own bookkeeping. Signal handlers wait for velk_poll.
  allocation_safepoint(s);
  if (wosize > (uintnat{1} << 40))
    velk_raise_out_of_memory();
  size_t bytes = sizeof(Prefix) + sizeof(header_t) + (wosize == 0 ? 1 : wosize) * sizeof(value);
  if (stress || words_since_collection > collection_words)
    collect(s);
  Prefix *b = try_malloc(bytes);
  if (b == nullptr) {
    collect(s);
    b = try_malloc(bytes);
    if (b == nullptr)
      velk_raise_out_of_memory();
  }
  b->state = Live_magic;
  b->bytes = bytes;
  b->next = blocks;
  blocks = b;
  words_since_collection += bytes / sizeof(value);
  value v = value_of(b);
  Hd_val(v) = Make_header(wosize, tag);
  return v;
}

void register_root(value *root) {
  global_roots->insert(root);
}

void scan_context(scanning_action action, void *data, velk__roots_block *local_roots,
                  stack_info *stack, value *gc_regs) {
  for (velk__roots_block *b = local_roots; b != nullptr; b = b->next)
    for (intnat i = 0; i < b->ntables; ++i)
      for (intnat j = 0; j < b->nitems; ++j)
        action(data, b->tables[i][j], &b->tables[i][j]);
  if (stack != nullptr)
    for (value *p = stack->sp; p < stack->base; ++p)
      action(data, *p, p);
  if (gc_regs != nullptr)
    for (int i = 0; i < VELK_GC_REGS; ++i)
      action(data, gc_regs[i], &gc_regs[i]);
}

void stress_collection(velk_domain_state *s) {
  if (stress)
    collect(s);
}

} // namespace minimal

using namespace minimal;

extern "C" {

value velk_alloc(uintnat wosize, unsigned tag) {
  velk_domain_state *s = running_domain("velk_alloc");
  if (!allocatable_tag(tag))
    fatal("velk_alloc: blocks of tag %u cannot be made this way", tag);
  value v = alloc_block(s, wosize, tag);
  if (tag == String_tag)
    memset(reinterpret_cast<void *>(v), 0, wosize * sizeof(value));
  else
    for (uintnat i = 0; i < wosize; ++i)
      Field(v, i) = Val_unit;
  return v;
}

value velk_alloc_3(unsigned tag, value a, value b, value c) {
  velk_domain_state *s = running_domain("velk_alloc_3");
  if (tag > Last_plain_tag)
    fatal("velk_alloc_3: blocks of tag %u cannot be made this way", tag);
  // The three stay reachable across the allocation's safepoint and collection.
  velk__roots_block roots{nullptr, 3, 1, {&a, &b, &c}};
  RootFrame frame(s, &roots);
  value v = alloc_block(s, 3, tag);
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
  return v;
}

value velk_copy_string(const char *str) {
  velk_domain_state *s = running_domain("velk_copy_string");
  size_t len = strlen(str);
  value v = alloc_block(s, (len + sizeof(value)) / sizeof(value), String_tag);
  memset(reinterpret_cast<void *>(v), 0, Wosize_val(v) * sizeof(value));
  memcpy(reinterpret_cast<void *>(v), str, len);
  return v;
}

uintnat velk_string_length(value s) {
  return strlen(String_val(s));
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
  running_domain("velk_register_generational_global_root");
  register_root(root);
}

void velk_remove_generational_global_root(value *root) {
  running_domain("velk_remove_generational_global_root");
  if (global_roots->erase(root) == 0)
    fatal("velk_remove_generational_global_root: %p is not a registered root",
          static_cast<void *>(root));
}

void velk_modify_generational_global_root(value *root, value v) {
  running_domain("velk_modify_generational_global_root");
  if (global_roots->count(root) == 0)
    fatal("velk_modify_generational_global_root: %p is not a registered root",
          static_cast<void *>(root));
  *root = v;
}

void velk_minimal_stress(void) {
  stress = true;
}

void velk_gc_collect(void) {
  collect(running_domain("velk_gc_collect"));
}

void velk_do_local_roots(scanning_action action, scanning_action_flags flags, void *fdata,
                         struct velk__roots_block *local_roots, struct stack_info *stack,
                         value *gc_regs) {
  (void)flags;
  scan_context(action, fdata, local_roots, stack, gc_regs);
}

} // extern "C"

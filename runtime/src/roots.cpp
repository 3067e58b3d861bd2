// SPDX-License-Identifier: MIT
// Roots: the registered generational global roots, and the scan of one thread context's roots
// (its local roots, the live part of its managed stack, its register area).
//
// A global root is a word outside the heap that the collector updates when the block it points
// to moves; it is registered until removed. Each domain's backtrace_last_exn is one, registered
// at start-up for good: a store into it is recognised by its address (the caller's own domain's
// first, then is_last_exn_root, with modify_root in internal.h) and takes no lock, and removing
// it is fatal.
//
// Shared state:
//   global_roots: roots_mutex (a leaf). Made once by roots_init, at start-up, and never freed.
//     The words the roots point to are the registrants'; the collector, which holds every
//     domain lock, rewrites them.
#include <cstddef>
#include <unordered_set>

#include "internal.h"

namespace velk_rt {

Mutex roots_mutex;

namespace {

std::unordered_set<value *> *global_roots = nullptr;

} // namespace

void roots_init() {
  global_roots = new std::unordered_set<value *>();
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

void scan_global_roots(scanning_action action, void *data) {
  Guard g(roots_mutex);
  for (value *root : *global_roots)
    action(data, *root, root);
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

extern "C" {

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
  // The store of every hand-over is into the calling domain's own last exception, told by its
  // address alone: no root of a thread bound to no domain lies at that offset from null.
  if (reinterpret_cast<uintptr_t>(root) ==
      reinterpret_cast<uintptr_t>(velk_state) + offsetof(velk_domain_state, backtrace_last_exn))
    *root = v;
  else
    modify_root(root, v);
}

void velk_do_local_roots(scanning_action action, scanning_action_flags flags, void *fdata,
                         struct velk__roots_block *local_roots, struct stack_info *stack,
                         value *gc_regs) {
  (void)flags;
  record(VELK_EV_DO_LOCAL_ROOTS, reinterpret_cast<uintnat>(stack));
  scan_context(action, fdata, local_roots, stack, gc_regs, "velk_do_local_roots");
}

} // extern "C"

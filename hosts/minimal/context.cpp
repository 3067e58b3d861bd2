// SPDX-License-Identifier: MIT
// The pieces of a thread's execution context, and native memory: velk_stat_* blocks, managed
// stacks (a fixed size each: a push past the end raises Stack_overflow), register areas and
// backtrace buffers (made on first use, freed by whoever frees the context), alternate signal
// stacks, memory-profiler states; and the operations managed code uses on the pieces in
// velk_state.
//
// Everything is malloc'd. What the interface hands out is counted in atomics (any thread may
// allocate or free native memory), which velk_minimal_count_resources reads.
#include <signal.h>
#include <stdlib.h>

#include <new>

#include "internal.h"
#include "velk_minimal.h"

namespace minimal {

namespace {

constexpr uintnat Sigstack_magic = 0x5349474e414c5354ULL;
constexpr size_t Sigstack_bytes = 64 * 1024;

std::atomic<long> live_native_blocks{0};
std::atomic<long> live_stacks{0};
std::atomic<long> live_signal_stacks{0};
std::atomic<long> live_profiler_states{0};

// A stack's words follow its header in one block.
struct StackHeader {
  stack_info info;
};

StackHeader *header_of(stack_info *stack) {
  return reinterpret_cast<StackHeader *>(reinterpret_cast<char *>(stack) -
                                         offsetof(StackHeader, info));
}

struct SignalStack {
  uintnat magic;
  void *base;
};

stack_info *current_stack_of(velk_domain_state *s, const char *who) {
  stack_info *stack = s->current_stack;
  if (stack == nullptr || stack->magic != VELK_STACK_MAGIC)
    fatal("%s: domain %d has no live managed stack", who, s->id);
  return stack;
}

value *registers_of(velk_domain_state *s) {
  if (s->gc_regs == nullptr) {
    auto *buckets = static_cast<value *>(malloc(VELK_GC_REGS * sizeof(value)));
    if (buckets == nullptr)
      velk_raise_out_of_memory();
    for (int i = 0; i < VELK_GC_REGS; ++i)
      buckets[i] = Val_unit;
    s->gc_regs = s->gc_regs_buckets = buckets;
  }
  return s->gc_regs;
}

} // namespace

stack_info *new_stack(uintnat wsize) {
  if (wsize == 0 || wsize > (uintnat{1} << 30))
    return nullptr;
  auto *h = static_cast<StackHeader *>(malloc(sizeof(StackHeader) + wsize * sizeof(value)));
  if (h == nullptr)
    return nullptr;
  value *words = reinterpret_cast<value *>(h + 1);
  h->info = {words + wsize, words + wsize, words, wsize, VELK_STACK_MAGIC};
  live_stacks.fetch_add(1, std::memory_order_relaxed);
  return &h->info;
}

} // namespace minimal

using namespace minimal;

extern "C" {

void velk_minimal_count_resources(struct velk_host_resources *out) {
  out->native_blocks = live_native_blocks.load(std::memory_order_relaxed);
  out->stacks = live_stacks.load(std::memory_order_relaxed);
  out->signal_stacks = live_signal_stacks.load(std::memory_order_relaxed);
  out->profiler_states = live_profiler_states.load(std::memory_order_relaxed);
}

void *velk_stat_alloc_noexc(size_t size) {
  void *p = malloc(size == 0 ? 1 : size);
  if (p != nullptr)
    live_native_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void *velk_stat_alloc(size_t size) {
  void *p = velk_stat_alloc_noexc(size);
  if (p == nullptr)
    velk_raise_out_of_memory();
  return p;
}

void *velk_stat_calloc_noexc(size_t count, size_t size) {
  void *p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (p != nullptr)
    live_native_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void velk_stat_free(void *p) {
  if (p == nullptr)
    return;
  live_native_blocks.fetch_sub(1, std::memory_order_relaxed);
  free(p);
}

uintnat velk_get_init_stack_wsize(void) {
  return velk_params->init_stack_wsize;
}

struct stack_info *velk_alloc_main_stack(uintnat wsize) {
  return new_stack(wsize);
}

// Also the domain's own stack, which the host made itself: a forked child frees the records of
// the threads it lost, the domain's main thread among them, with the stack each had saved.
void velk_free_stack(struct stack_info *stack) {
  if (stack == nullptr)
    return;
  if (stack->magic != VELK_STACK_MAGIC)
    fatal("velk_free_stack: %p is not a live stack", static_cast<void *>(stack));
  stack->magic = 0;
  live_stacks.fetch_sub(1, std::memory_order_relaxed);
  free(header_of(stack));
}

void *velk_init_signal_stack(void) {
  auto *ss = static_cast<SignalStack *>(malloc(sizeof(SignalStack)));
  void *base = malloc(Sigstack_bytes);
  stack_t alt{};
  alt.ss_sp = base;
  alt.ss_size = Sigstack_bytes;
  if (ss == nullptr || base == nullptr || sigaltstack(&alt, nullptr) != 0) {
    free(base);
    free(ss);
    return nullptr;
  }
  *ss = {Sigstack_magic, base};
  live_signal_stacks.fetch_add(1, std::memory_order_relaxed);
  return ss;
}

// The stack may be another thread's (a forked child frees those of the threads it lost): the
// caller's own alternate stack is turned off only when it is this one.
void velk_free_signal_stack(void *signal_stack) {
  if (signal_stack == nullptr)
    return;
  auto *ss = static_cast<SignalStack *>(signal_stack);
  if (ss->magic != Sigstack_magic)
    fatal("velk_free_signal_stack: %p is not a live signal stack", signal_stack);
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE) == 0 &&
      cur.ss_sp == ss->base) {
    if ((cur.ss_flags & SS_ONSTACK) != 0)
      fatal("velk_free_signal_stack: the calling thread is running on that stack");
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  ss->magic = 0;
  free(ss->base);
  free(ss);
  live_signal_stacks.fetch_sub(1, std::memory_order_relaxed);
}

void velk_free_backtrace_buffer(backtrace_slot *buffer) {
  free(buffer);
}

void velk_free_gc_regs_buckets(value *buckets) {
  free(buckets);
}

memprof_thread_t velk_memprof_new_thread(velk_domain_state *domain) {
  if (domain == nullptr)
    return nullptr;
  auto *m = new (std::nothrow) memprof_thread_s{Memprof_magic, true};
  if (m != nullptr)
    live_profiler_states.fetch_add(1, std::memory_order_relaxed);
  return m;
}

memprof_thread_t velk_memprof_main_thread(velk_domain_state *domain) {
  memprof_thread_s *m = &domain->internal->main_memprof;
  m->magic = Memprof_magic;
  return m;
}

void velk_memprof_enter_thread(memprof_thread_t thread) {
  bound_domain("velk_memprof_enter_thread");
  if (thread != nullptr && thread->magic != Memprof_magic)
    fatal("velk_memprof_enter_thread: %p is not a live profiler state",
          static_cast<void *>(thread));
}

// Also the domain's own state (a forked child frees its lost main thread's record): that one is
// part of the domain and is only retired, until velk_memprof_main_thread asks for it again.
void velk_memprof_delete_thread(memprof_thread_t thread) {
  if (thread == nullptr)
    return;
  if (thread->magic != Memprof_magic)
    fatal("velk_memprof_delete_thread: %p is not a live profiler state",
          static_cast<void *>(thread));
  thread->magic = 0;
  if (!thread->owned)
    return;
  delete thread;
  live_profiler_states.fetch_sub(1, std::memory_order_relaxed);
}

void velk_stack_push(value v) {
  stack_info *stack = current_stack_of(running_domain("velk_stack_push"), "velk_stack_push");
  if (stack->sp <= stack->limit)
    velk_raise(velk_make_exception("Stack_overflow", Val_unit));
  *--stack->sp = v;
}

value velk_stack_pop(void) {
  stack_info *stack = current_stack_of(running_domain("velk_stack_pop"), "velk_stack_pop");
  if (stack->sp >= stack->base)
    fatal("velk_stack_pop: the managed stack is empty");
  return *stack->sp++;
}

uintnat velk_stack_depth(void) {
  stack_info *stack = current_stack_of(running_domain("velk_stack_depth"), "velk_stack_depth");
  return static_cast<uintnat>(stack->base - stack->sp);
}

value velk_stack_peek(uintnat i) {
  stack_info *stack = current_stack_of(running_domain("velk_stack_peek"), "velk_stack_peek");
  if (i >= static_cast<uintnat>(stack->base - stack->sp))
    fatal("velk_stack_peek: %lu is beyond the managed stack's depth",
          static_cast<unsigned long>(i));
  return stack->sp[i];
}

void velk_reg_set(unsigned i, value v) {
  velk_domain_state *s = running_domain("velk_reg_set");
  if (i >= VELK_GC_REGS)
    fatal("velk_reg_set: no register %u", i);
  registers_of(s)[i] = v;
}

value velk_reg_get(unsigned i) {
  velk_domain_state *s = running_domain("velk_reg_get");
  if (i >= VELK_GC_REGS)
    fatal("velk_reg_get: no register %u", i);
  return s->gc_regs == nullptr ? Val_unit : s->gc_regs[i];
}

uintnat velk_handler_depth(void) {
  uintnat n = 0;
  for (auto *h =
           static_cast<velk_exception_context *>(bound_domain("velk_handler_depth")->exn_handler);
       h != nullptr; h = h->prev)
    ++n;
  return n;
}

uintnat velk_callback_depth(void) {
  uintnat n = 0;
  for (c_stack_link *l = bound_domain("velk_callback_depth")->c_stack; l != nullptr; l = l->prev)
    ++n;
  return n;
}

} // extern "C"

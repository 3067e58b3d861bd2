// SPDX-License-Identifier: MIT
// The execution context of a thread of managed code, piece by piece: managed stacks, register
// areas, backtrace buffers, alternate signal stacks, and the memory profiler's per-thread state.
// Also the operations managed code uses on the pieces that are in velk_state: its stack and
// registers, and the depths of its handler and callback chains.
//
// Each piece carries a check of its own so that a context put together from the wrong parts
// fails loudly: a stack's magic word is set while it lives; a register area sits one word into
// its buckets, whose first word is a magic word; a backtrace position lies within its buffer.
//
// All of it belongs to the thread that runs managed code in the domain (it holds the domain
// lock), except the live counters, which are atomics, and installed_signal_stack, each thread's
// own.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "internal.h"

namespace velk_rt {

namespace {

constexpr uintnat Regs_magic = 0x5245475342434b54ULL;    // the first word of register buckets
constexpr uintnat Memprof_magic = 0x4d454d50524f4654ULL; // a live memory-profiler state

// The signal stack that velk_init_signal_stack last installed in this thread, until freed: a
// stack freed by another thread than the one that installed it cannot be the caller's alternate
// stack, and needs no system call to tell.
thread_local void *installed_signal_stack VELK_TLS_MODEL = nullptr;

// A stack's header. It sits right above the stack's first words, in one block: the words a
// thread pushes first are the ones next to it, so the part of a waiting thread's stack that the
// collector reads (sp and base here, the live words below base) is one cache line, and a new
// thread's stack, small, is a small block of the pools beside those of the domain's other
// threads. When the stack grows its words move to storage of their own; the header stays.
struct StackHeader {
  uintnat counted; // made through velk_alloc_main_stack (it counts in the live counters)
  void *block;     // the block that holds the first words and this header (native_alloc)
  value *storage;  // the words now, limit .. base: the start of block, or storage of their own
  stack_info info;
};

StackHeader *header_of(stack_info *stack) {
  return reinterpret_cast<StackHeader *>(reinterpret_cast<char *>(stack) -
                                         offsetof(StackHeader, info));
}

stack_info *current_stack_of(velk_domain_state *s, const char *who) {
  stack_info *stack = s->current_stack;
  if (stack == nullptr)
    fatal("%s: domain %d has no managed stack", who, s->id);
  check_stack(stack, who);
  return stack;
}

value *regs_of(velk_domain_state *s, bool make, const char *who) {
  if (s->gc_regs == nullptr) {
    if (s->gc_regs_buckets != nullptr)
      fatal("%s: domain %d has register buckets but no register area", who, s->id);
    if (!make)
      return nullptr;
    auto *buckets = static_cast<value *>(malloc((1 + VELK_GC_REGS) * sizeof(value)));
    if (buckets == nullptr)
      velk_raise_out_of_memory();
    buckets[0] = static_cast<value>(Regs_magic);
    for (int i = 1; i <= VELK_GC_REGS; ++i)
      buckets[i] = Val_unit;
    s->gc_regs_buckets = buckets;
    s->gc_regs = buckets + 1;
  }
  check_gc_regs(s, who);
  return s->gc_regs;
}

// velk_memprof_enter_thread of anything but a live state of the caller's domain: no state at all,
// or a misuse.
[[gnu::noinline]] void enter_memprof_state_checked(memprof_thread_t thread) {
  velk_domain_state *s = bound_domain("velk_memprof_enter_thread");
  if (thread != nullptr) {
    if (thread->magic != Memprof_magic)
      fatal("velk_memprof_enter_thread: %p is not a live profiler state",
            static_cast<void *>(thread));
    if (thread->domain != s)
      fatal("velk_memprof_enter_thread: the state belongs to domain %d, not to domain %d",
            thread->domain->id, s->id);
  }
  internal_of(s)->memprof_current = thread;
}

} // namespace

stack_info *new_stack(uintnat wsize, bool counted) {
  if (wsize == 0 || wsize > max_stack_words)
    return nullptr;
  auto *words = static_cast<value *>(native_alloc(wsize * sizeof(value) + sizeof(StackHeader)));
  if (words == nullptr)
    return nullptr;
  auto *h = new (words + wsize) StackHeader{};
  h->counted = counted ? 1 : 0;
  h->block = words;
  h->storage = words;
  h->info.limit = words;
  h->info.base = words + wsize;
  h->info.sp = h->info.base;
  h->info.wsize = wsize;
  h->info.magic = VELK_STACK_MAGIC;
  if (counted)
    live_stacks.fetch_add(1, std::memory_order_relaxed);
  return &h->info;
}

bool grow_stack(stack_info *stack, uintnat room) {
  uintnat depth = stack_depth(stack);
  uintnat most = std::max(params.max_stack_wsize, stack->wsize);
  if (room > most - depth)
    return false;
  uintnat wsize = stack->wsize;
  while (wsize - depth < room)
    wsize = std::min(wsize * 2, most);
  auto *words = static_cast<value *>(native_alloc(wsize * sizeof(value)));
  if (words == nullptr)
    return false;
  StackHeader *h = header_of(stack);
  memcpy(words + (wsize - depth), stack->sp, depth * sizeof(value));
  if (h->storage != h->block)
    native_free(h->storage);
  h->storage = words;
  stack->limit = words;
  stack->base = words + wsize;
  stack->sp = stack->base - depth;
  stack->wsize = wsize;
  return true;
}

void free_stack(stack_info *stack) {
  if (stack == nullptr)
    return;
  if (stack->magic != VELK_STACK_MAGIC)
    fatal("velk_free_stack: %p is not a live stack", static_cast<void *>(stack));
  stack->magic = 0;
  StackHeader *h = header_of(stack);
  if (h->counted != 0)
    live_stacks.fetch_sub(1, std::memory_order_relaxed);
  if (h->storage != h->block)
    native_free(h->storage);
  native_free(h->block);
}

void check_stack(const stack_info *stack, const char *who) {
  if (stack->magic != VELK_STACK_MAGIC)
    fatal("%s: the managed stack %p is not a live stack", who, static_cast<const void *>(stack));
  if (stack->sp < stack->limit || stack->sp > stack->base)
    fatal("%s: the managed stack %p is corrupted", who, static_cast<const void *>(stack));
}

uintnat stack_depth(const stack_info *stack) {
  return static_cast<uintnat>(stack->base - stack->sp);
}

backtrace_slot *new_backtrace_buffer() {
  return static_cast<backtrace_slot *>(calloc(VELK_BACKTRACE_SIZE, sizeof(backtrace_slot)));
}

void check_gc_regs(const velk_domain_state *s, const char *who) {
  if (s->gc_regs == nullptr)
    return;
  if (s->gc_regs_buckets == nullptr || s->gc_regs != s->gc_regs_buckets + 1 ||
      static_cast<uintnat>(s->gc_regs_buckets[0]) != Regs_magic)
    fatal("%s: the register area of domain %d does not belong to its buckets", who, s->id);
}

void memprof_init_main(velk_domain_state *s) {
  memprof_thread_s &m = s->internal->main_memprof;
  m.magic = Memprof_magic;
  m.domain = s;
  m.owned = false;
  m.words.store(0, std::memory_order_relaxed);
  s->internal->memprof_current = &m;
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

uintnat velk_get_init_stack_wsize(void) {
  return params.init_stack_wsize;
}

struct stack_info *velk_alloc_main_stack(uintnat wsize) {
  if (fault(VELK_FAULT_ALLOC_MAIN_STACK))
    return nullptr;
  return new_stack(wsize, true);
}

void velk_free_stack(struct stack_info *stack) {
  free_stack(stack);
}

void *velk_init_signal_stack(void) {
  if (fault(VELK_FAULT_INIT_SIGNAL_STACK)) {
    record(VELK_EV_INIT_SIGNAL_STACK, 0);
    return nullptr;
  }
  // A slot of its own, given out untouched (memory.cpp): installing it costs the thread no page,
  // and only a signal delivered on it makes it touch one.
  void *base = nullptr;
  size_t size = 0;
  void *handle = signal_stack_alloc(&base, &size);
  if (handle == nullptr) {
    record(VELK_EV_INIT_SIGNAL_STACK, 0);
    return nullptr;
  }
  stack_t ss{};
  ss.ss_sp = base;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    signal_stack_free(handle);
    record(VELK_EV_INIT_SIGNAL_STACK, 0);
    return nullptr;
  }
  installed_signal_stack = handle;
  live_signal_stacks.fetch_add(1, std::memory_order_relaxed);
  record(VELK_EV_INIT_SIGNAL_STACK, reinterpret_cast<uintnat>(handle));
  return handle;
}

void velk_free_signal_stack(void *signal_stack) {
  record(VELK_EV_FREE_SIGNAL_STACK, reinterpret_cast<uintnat>(signal_stack));
  if (signal_stack == nullptr)
    return;
  size_t size = 0;
  void *base = signal_stack_base(signal_stack, &size);
  if (base == nullptr)
    fatal("velk_free_signal_stack: %p is not a live signal stack", signal_stack);
  // The slot goes back to the pool, where another thread may get it: if it is the caller's
  // alternate stack (the caller is nearly always the thread that installed it, ending), it is
  // turned off first, so that no signal can run on it then, by one call that also says what was
  // installed. Only if code of the host's own has replaced it since is that other stack put back
  // at once. A stack that the caller did not install (one a thread still had installed when it
  // ended, as the records a forked child frees) cannot be its alternate stack: it is simply
  // freed, and the caller's own alternate stack, whatever it is, is not touched, not even for a
  // moment. A thread running on its alternate stack cannot change it: the free of that stack is
  // refused. The caller's errno is kept, whatever these calls do to it.
  if (signal_stack == installed_signal_stack) {
    installed_signal_stack = nullptr;
    int saved_errno = errno;
    stack_t off{}, was{};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, &was) != 0) {
      // Refused only while the caller runs on its alternate stack (EPERM).
      if (sigaltstack(nullptr, &was) == 0 && (was.ss_flags & SS_ONSTACK) != 0 && was.ss_sp == base)
        fatal("velk_free_signal_stack: the calling thread is running on that stack");
    } else if ((was.ss_flags & SS_DISABLE) == 0 && was.ss_sp != base) {
      was.ss_flags &= ~SS_ONSTACK;
      sigaltstack(&was, nullptr);
    }
    errno = saved_errno;
  }
  signal_stack_free(signal_stack);
  live_signal_stacks.fetch_sub(1, std::memory_order_relaxed);
}

void velk_free_backtrace_buffer(backtrace_slot *buffer) {
  free(buffer);
}

void velk_free_gc_regs_buckets(value *buckets) {
  if (buckets == nullptr)
    return;
  if (static_cast<uintnat>(buckets[0]) != Regs_magic)
    fatal("velk_free_gc_regs_buckets: %p is not a live register area",
          static_cast<void *>(buckets));
  buckets[0] = 0;
  free(buckets);
}

memprof_thread_t velk_memprof_new_thread(velk_domain_state *domain) {
  if (fault(VELK_FAULT_MEMPROF_NEW_THREAD) || domain == nullptr)
    return nullptr;
  // A small block of the pools, not malloc's: a thread's state is deleted by the thread itself
  // as it ends, and a first malloc or free in a thread costs it a cache of its own that glibc
  // makes then and frees again at the thread's exit, on the road of every create + join.
  void *block = native_alloc(sizeof(memprof_thread_s));
  if (block == nullptr)
    return nullptr;
  auto *m = new (block) memprof_thread_s;
  m->magic = Memprof_magic;
  m->domain = domain;
  m->owned = true;
  live_memprof_threads.fetch_add(1, std::memory_order_relaxed);
  return m;
}

memprof_thread_t velk_memprof_main_thread(velk_domain_state *domain) {
  memprof_thread_s &m = domain->internal->main_memprof;
  if (m.magic != Memprof_magic) {
    m.magic = Memprof_magic;
    m.words.store(0, std::memory_order_relaxed);
  }
  return &m;
}

void velk_memprof_enter_thread(memprof_thread_t thread) {
  record(VELK_EV_MEMPROF_ENTER_THREAD, reinterpret_cast<uintnat>(thread));
  // The entry of every hand-over: a live state of the caller's domain. A live state's domain is
  // never null, so this also tells that the caller is bound to a domain.
  velk_domain_state *s = velk_state;
  if (__builtin_expect(thread != nullptr && thread->magic == Memprof_magic && thread->domain == s,
                       1))
    internal_of(s)->memprof_current = thread;
  else
    enter_memprof_state_checked(thread);
}

void velk_memprof_delete_thread(memprof_thread_t thread) {
  if (thread == nullptr)
    return;
  if (thread->magic != Memprof_magic)
    fatal("velk_memprof_delete_thread: %p is not a live profiler state",
          static_cast<void *>(thread));
  velk_domain_internal *d = thread->domain->internal;
  if (d->memprof_current == thread)
    d->memprof_current = nullptr;
  thread->magic = 0;
  // A domain's own state is part of the domain: deleting it (a forked child frees the records
  // of the threads it lost, the domain's main thread among them) only retires it until
  // velk_memprof_main_thread asks for it again.
  if (!thread->owned)
    return;
  thread->~memprof_thread_s();
  native_free(thread);
  live_memprof_threads.fetch_sub(1, std::memory_order_relaxed);
}

uintnat velk_memprof_allocated_words(memprof_thread_t thread) {
  return thread->words.load(std::memory_order_relaxed);
}

memprof_thread_t velk_memprof_current(void) {
  return bound_domain("velk_memprof_current")->internal->memprof_current;
}

void velk_stack_push(value v) {
  velk_domain_state *s = running_domain("velk_stack_push");
  stack_info *stack = current_stack_of(s, "velk_stack_push");
  if (stack->sp <= stack->limit && !grow_stack(stack, 1))
    velk_raise(velk_make_exception("Stack_overflow", Val_unit));
  *--stack->sp = v;
}

value velk_stack_pop(void) {
  velk_domain_state *s = running_domain("velk_stack_pop");
  stack_info *stack = current_stack_of(s, "velk_stack_pop");
  // Values below the innermost callback's frame belong to the code that made the callback.
  if (static_cast<intnat>(stack_depth(stack)) <= s->trap_barrier_off)
    fatal("velk_stack_pop: the managed stack has no value above the innermost callback");
  return *stack->sp++;
}

uintnat velk_stack_depth(void) {
  velk_domain_state *s = running_domain("velk_stack_depth");
  return stack_depth(current_stack_of(s, "velk_stack_depth"));
}

value velk_stack_peek(uintnat i) {
  velk_domain_state *s = running_domain("velk_stack_peek");
  stack_info *stack = current_stack_of(s, "velk_stack_peek");
  if (i >= stack_depth(stack))
    fatal("velk_stack_peek: %lu is beyond the managed stack's depth",
          static_cast<unsigned long>(i));
  return stack->sp[i];
}

void velk_reg_set(unsigned i, value v) {
  velk_domain_state *s = running_domain("velk_reg_set");
  if (i >= VELK_GC_REGS)
    fatal("velk_reg_set: no register %u", i);
  regs_of(s, true, "velk_reg_set")[i] = v;
}

value velk_reg_get(unsigned i) {
  velk_domain_state *s = running_domain("velk_reg_get");
  if (i >= VELK_GC_REGS)
    fatal("velk_reg_get: no register %u", i);
  value *regs = regs_of(s, false, "velk_reg_get");
  return regs == nullptr ? Val_unit : regs[i];
}

uintnat velk_handler_depth(void) {
  velk_domain_state *s = bound_domain("velk_handler_depth");
  uintnat n = 0;
  for (auto *h = static_cast<velk_exception_context *>(s->exn_handler); h != nullptr; h = h->prev)
    if (++n > 10000000)
      fatal("velk_handler_depth: the handler chain loops");
  return n;
}

uintnat velk_callback_depth(void) {
  velk_domain_state *s = bound_domain("velk_callback_depth");
  uintnat n = 0;
  for (c_stack_link *l = s->c_stack; l != nullptr; l = l->prev)
    if (++n > 10000000)
      fatal("velk_callback_depth: the callback chain loops");
  return n;
}

} // extern "C"

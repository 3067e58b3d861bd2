/* SPDX-License-Identifier: MIT */
// The minimal host: a second runtime behind <velk/runtime.h>, as small as it can be while
// honest, built to differ from the reference runtime wherever the threads library could have
// come to rely on that runtime's habits rather than on the interface. Its conformance kit runs
// in CI; it is never installed.
//
// How it differs:
//   - one domain only: velk_params->max_domains is 1, velk_domain_spawn raises
//     "Domain.spawn: the maximum number of domains is running";
//   - no backup thread: an interrupt waits for the next safepoint of the thread that runs managed
//     code (velk_bt_is_in_blocking_section and velk_bt_is_self answer 0);
//   - a non-moving mark-and-sweep collector that poisons every block it frees and keeps it in a
//     quarantine, so that a value somebody held without reporting it reads poison at its next
//     use (heap.cpp);
//   - raises are C++ throws of a type of its own (errors.cpp); exception texts read `Name "arg"`;
//   - the domain lock is a flag under a mutex, every block and stack comes from malloc, a managed
//     stack has a fixed size.
//
// What it leaves out: channels (velk_all_opened_channels stays empty, velk_open_channel and the
// others are absent), velk_compare, the profiler's queries (velk_memprof_current,
// velk_memprof_allocated_words), stacks that grow (a push past the end raises Stack_overflow),
// any use of trap_sp_off, trap_barrier_off and external_raise (the library switches them; the
// host never reads them), the version queries (velk_version,
// velk_version_string) and the check of the threads library's major version at its load, the
// settings heap_wsize and max_stack_wsize (init_stack_wsize sizes every stack), the mem and max
// hints of velk_alloc_custom, and the reference runtime's test support.
//
// Units:
//   domain.cpp   domain 0, its lock, safepoints and interrupts, blocking sections, signals, fork,
//                start-up, loading the threads library
//   heap.cpp     blocks, allocation, the collector, global roots
//   errors.cpp   raises, callbacks, exception texts, backtraces
//   context.cpp  native memory, managed stacks, register areas, signal stacks, profiler states
//
// One domain, so one lock: everything managed (the heap, the global roots, the domain state)
// belongs to the thread that holds domain 0's lock. The exceptions in flight have a mutex of
// their own (errors.cpp), since a raise object may die on a thread that holds nothing. The
// counters of live resources, the signal flags and the interrupt request are atomics.
//
// Lock order: the holder of the domain lock may take the in-flight mutex (to raise, to collect);
// no lock is taken while the in-flight mutex or the domain lock's own mutex is held.
#ifndef VELK_MINIMAL_INTERNAL_H
#define VELK_MINIMAL_INTERNAL_H

#include <pthread.h>

#include <atomic>

#include <velk/runtime.h>

// A memory-profiler state: magic while it lives; `owned` for the ones velk_memprof_new_thread
// made (the domain's own state is part of the domain).
struct memprof_thread_s {
  uintnat magic;
  bool owned;
};

// Domain 0's runtime part.
//   lock_mutex, lock_free, held: the domain lock (a flag under a mutex, waited for on the
//     condition). Who holds it is the holder's own thread-local holds_domain_lock.
//   interrupt_pending, action_pending: set by any thread (action_pending also by the signal
//     handler), taken by the holder at its safepoints.
//   main_memprof: the domain's own profiler state.
struct velk_domain_internal {
  pthread_mutex_t lock_mutex;
  pthread_cond_t lock_free;
  bool held;
  std::atomic<int> interrupt_pending;
  std::atomic<int> action_pending;
  memprof_thread_s main_memprof;
};

namespace minimal {

constexpr uintnat Memprof_magic = 0x4d50524f46494c45ULL;

// ---- domain.cpp -----------------------------------------------------------------------------

// The calling thread's domain, which it must be bound to.
velk_domain_state *bound_domain(const char *who);
// The calling thread's domain, whose lock it must hold.
velk_domain_state *running_domain(const char *who);
// Runs a requested interrupt, then the handlers of recorded signals.
void safepoint(velk_domain_state *s);
// An allocation's: the requested interrupt only. A handler is managed code that may raise, and
// the code that allocates may not be able to take a raise yet (a registering native thread).
void allocation_safepoint(velk_domain_state *s);
bool signals_pending();

// Makes the values that `block` names local roots of `s` for the guard's scope, which a raise
// ends too.
class RootFrame {
public:
  RootFrame(velk_domain_state *s, velk__roots_block *block) : s_(s), saved_(s->local_roots) {
    block->next = saved_;
    s->local_roots = block;
  }
  ~RootFrame() { s_->local_roots = saved_; }
  RootFrame(const RootFrame &) = delete;
  RootFrame &operator=(const RootFrame &) = delete;

private:
  velk_domain_state *s_;
  velk__roots_block *saved_;
};

// ---- heap.cpp -------------------------------------------------------------------------------

void heap_init();
value alloc_block(velk_domain_state *s, uintnat wosize, unsigned tag);
void register_root(value *root);
// In the stress mode, a full collection now; otherwise nothing. Holding the domain lock.
void stress_collection(velk_domain_state *s);
void scan_context(scanning_action action, void *data, velk__roots_block *local_roots,
                  stack_info *stack, value *gc_regs);

// ---- errors.cpp -----------------------------------------------------------------------------

// After heap_init, holding the domain lock: the preallocated Out_of_memory, the terminate handler.
void errors_init();
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The exceptions in flight (raise objects alive), as roots.
void scan_inflight(scanning_action action, void *data);
// Held across fork so that the child finds the list consistent.
void lock_inflight();
void unlock_inflight();

// ---- context.cpp ----------------------------------------------------------------------------

// A managed stack of `wsize` words, counted with the others (the domain's own too).
stack_info *new_stack(uintnat wsize);

} // namespace minimal

#endif

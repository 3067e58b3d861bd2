/* SPDX-License-Identifier: MIT */
// The runtime's private header: the state its units share and the internal operations they call
// one another with. Nothing declared here is exported from the shared library.
//
// Units:
//   locks.cpp          the domain lock (in the domain word, a futex); Mutex and CondVar out of line
//   domains.cpp        domain slots, spawning and joining domains, start-up
//   backup_thread.cpp  each domain's backup thread, its mark, interrupt requests
//   blocking.cpp       safepoints and blocking sections
//   heap.cpp           the managed heap: semispaces, allocation, the collector stress mode
//                      (its layout, shared with collector.cpp only, in heap.h)
//   collector.cpp      the copying collector: stopping the world, copying, finalizers, stats
//   roots.cpp          generational global roots, the roots of one thread context
//   compare.cpp        velk_compare
//   exceptions.cpp     raises, callbacks, errors and their texts
//   context.cpp        managed stacks, register areas, backtrace buffers, signal stacks, profiler
//   memory.cpp         the native allocator: per-domain pools of small blocks, signal-stack slots
//   signals.cpp        recorded signals and their managed handlers
//   channels.cpp       buffered output channels
//   fork.cpp           fork
//   loader.cpp         loading the threads library, checked from its file first (its major
//                      version, velk_thread_initialize, a well-formed object)
//   version.cpp        the version a program runs with
//   testing.cpp        the recorder, fault injection and live counters (the testing build only)
//   perturb.cpp        the perturbed scheduler's points (the testing build only)
//
// Lock order (a thread that holds a lock only ever waits for locks further down this list; the
// unit that owns each is named after it):
//
//   1. gc_mutex                 at most one collection at a time (collector.cpp)
//   2. domain locks, by id      (locks.cpp; the collector takes all of them, in ascending id
//                                order)
//   3. a domain's bt_mutex      (backup_thread.cpp; may be taken with the domain lock held; the
//                                backup thread never waits for a domain lock while it holds its
//                                bt_mutex)
//   4. domains_mutex            the slot table (domains.cpp)
//   5. heap_mutex               the bump pointer and the finalizer table (heap.cpp)
//   6. signals_mutex            signal handler table (signals.cpp)
//   7. roots_mutex (roots.cpp), inflight_mutex (exceptions.cpp), channels_mutex (channels.cpp),
//      faults_mutex (testing.cpp), gc_state_mutex (collector.cpp), pool_mutex (memory.cpp)
//      (leaves)
//   8. recorder_mutex           (testing.cpp; leaf; the recorder's listener runs under it)
//
// A channel's own mutex is never waited for while the domain lock is held: a thread that finds
// it busy waits for it inside a blocking section (channels.cpp).
#ifndef VELK_RUNTIME_INTERNAL_H
#define VELK_RUNTIME_INTERNAL_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "velk/runtime.h"
#include "velk/testing.h"

#define VELK_HIDDEN __attribute__((visibility("hidden")))

namespace velk_rt {

// ---- Locks ---------------------------------------------------------------------------------

// A default POSIX mutex, statically initialised, that a forked child can make anew.
class Mutex {
public:
  constexpr Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }
  // Only in a forked child, on a mutex no thread of the child holds.
  VELK_HIDDEN void reinit();
  pthread_mutex_t *native() { return &m_; }

private:
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

class CondVar {
public:
  constexpr CondVar() = default;
  CondVar(const CondVar &) = delete;
  CondVar &operator=(const CondVar &) = delete;
  void wait(Mutex &m) { pthread_cond_wait(&c_, m.native()); }
  // Waits until `deadline` (CLOCK_MONOTONIC) at most; false on time-out.
  VELK_HIDDEN bool wait_until(Mutex &m, const timespec &deadline);
  void signal() { pthread_cond_signal(&c_); }
  void broadcast() { pthread_cond_broadcast(&c_); }
  // Only in a forked child: forgets the waiters of threads that do not exist there.
  VELK_HIDDEN void reinit();

private:
  pthread_cond_t c_ = PTHREAD_COND_INITIALIZER;
};

class Guard {
public:
  explicit Guard(Mutex &m) : m_(m) { m_.lock(); }
  ~Guard() { m_.unlock(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

private:
  Mutex &m_;
};

// The calling thread's identity in the domain words: its thread pointer, unique among live
// threads and one instruction to read (pthread_self is a call into libc). The thread pointer is
// the thread control block's address, aligned to 64 bytes on x86-64 and to 16 on the other
// targets of glibc, so its low bits are free for the word's flags (check_thread_pointer).
inline uintptr_t self_id() {
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
}

// The calling thread's errno, found without a call into libc: glibc keeps errno in its static
// thread-local block, at one offset from the thread pointer in every thread. velk_runtime_init
// takes that offset before any other thread exists, and check_thread_pointer checks it for every
// thread bound to a domain. The blocking-section entries keep their caller's errno, at every call.
extern intptr_t errno_offset VELK_HIDDEN;
inline int &caller_errno() {
  return *reinterpret_cast<int *>(self_id() + errno_offset);
}

// A domain's word (velk_domain_internal::word): its domain lock, and the backup thread's cue and
// the requests that its lock holders and its backup thread look at, in one atomic word. A
// blocking section's give-back and take are then one compare-and-swap each when nothing is
// pending, and carry the domain's mark (velk_domain_internal::mark) to and from the word; every
// race between two of these (a request and a domain going outside, the backup thread and the
// domain coming back, a waiter and a release) is decided by the word's modification order alone.
//   owner (DW_OWNER): the holder's self_id(), 0 while the lock is free (locks.cpp).
//   DW_OUTSIDE: the backup thread's cue: the lock was given back while the domain was marked
//     outside managed code (or a thread without the lock marked it), and nobody has taken it
//     since. Every give-back copies the domain's mark into it, every take clears it (locks.cpp);
//     the backup thread serves the domain's interrupts while it is there (backup_thread.cpp).
//   DW_SLEEPER: a thread may be asleep on the word, waiting for the lock: the release that finds
//     the mark wakes one (locks.cpp).
//   DW_INTERRUPT: an interrupt is pending (velk_interrupt_self); consumed by a holder of the lock,
//     at a safepoint or on the backup thread.
//   DW_ACTION: actions (signal handlers) are pending; consumed by a holder at a safepoint
//     (blocking.cpp).
// Changed only by atomic read-modify-writes, each keeping the bits it is not about, the reset of
// a slot for a new domain included: a collector may hold the lock of a slot that is not live
// (domains.cpp), so that reset keeps the owner and sleeper bits. Read anywhere; a thread's
// relaxed read of the owner bits can equal its own id only if its own change made it so.
// Every protocol on the word is checked exhaustively by tests/model/domain_word.pml (its head
// lists the properties and the steps of the code each transition models).
constexpr uintptr_t DW_OUTSIDE = 1;
constexpr uintptr_t DW_SLEEPER = 2;
constexpr uintptr_t DW_INTERRUPT = 4;
constexpr uintptr_t DW_ACTION = 8;
constexpr uintptr_t DW_FLAGS = DW_OUTSIDE | DW_SLEEPER | DW_INTERRUPT | DW_ACTION;
constexpr uintptr_t DW_OWNER = ~DW_FLAGS;

// ---- Shared state of the units -------------------------------------------------------------

// Nothing of the runtime's own is visible outside its shared library (types aside).
#pragma GCC visibility push(hidden)

extern Mutex gc_mutex;       // collector.cpp
extern Mutex heap_mutex;     // heap.cpp
extern Mutex roots_mutex;    // roots.cpp
extern Mutex gc_state_mutex; // collector.cpp; with gc_done_cv
extern CondVar gc_done_cv;
extern Mutex domains_mutex;  // domains.cpp
extern Mutex inflight_mutex; // exceptions.cpp
extern Mutex signals_mutex;  // signals.cpp
extern Mutex channels_mutex; // channels.cpp
extern Mutex pool_mutex;     // memory.cpp

// Set by the collector, under gc_state_mutex, from the moment it starts stopping the domains
// until it has finished; a domain that sees it at a safepoint gives its lock up until then
// (collector.cpp, blocking.cpp).
extern std::atomic<bool> gc_pending;

extern struct velk_params_s params; // domains.cpp
// The address of the first state's backtrace_last_exn and the bytes that the max_domains()
// states span from there; written once by velk_runtime_init, before any other thread exists.
extern uintptr_t last_exn_roots_first; // domains.cpp
extern uintptr_t last_exn_roots_span;

#pragma GCC visibility pop

} // namespace velk_rt

// The memory profiler's state of one thread.
//   magic, domain, owned: fixed at creation.
//   words: added to by the domain's running thread (relaxed), read by anyone.
struct memprof_thread_s {
  uintnat magic;
  velk_domain_state *domain;
  bool owned; // made by velk_memprof_new_thread (false for a domain's own state)
  std::atomic<uintnat> words{0};
};

// The runtime's own part of a domain. Who touches what:
//   word: see the domain word above.
//   mark: DW_OUTSIDE while the domain is marked outside managed code (from velk_bt_exit_velk to
//     velk_bt_enter_velk), else 0: what velk_bt_is_in_blocking_section answers. Written by the
//     domain's own threads (relaxed: a threads library hands the domain from one to another under
//     locks of its own) and by the resets (reset_slot, velk_reset_domain_lock); read by them, by
//     anyone who asks, and by every give-back of the lock, which copies it into the word.
//   bt_stop, bt_running, bt_thread: under bt_mutex; bt_cv is waited on with it.
//   live, start_closure, thread: under domains_mutex; start_closure is also a root the collector
//     updates (it holds domains_mutex then).
//   own_stack, main_memprof, memprof_current: the thread that holds the domain lock, or the
//     spawner while the slot is not live.
struct velk_domain_internal {
  velk_domain_state *state = nullptr;
  std::atomic<uintptr_t> word{0};
  std::atomic<uintptr_t> mark{0}; // beside the word: a blocking section reads both

  velk_rt::Mutex bt_mutex;
  velk_rt::CondVar bt_cv; // the backup thread waits here for work or for its stop
  bool bt_stop = false;   // asks the backup thread to end
  // A backup thread exists for this domain: from the spawn (or start-up) to the domain's end,
  // but not in a forked child (domain_after_fork_child).
  bool bt_running = false;
  pthread_t bt_thread{};

  bool live = false;
  value start_closure = Val_unit;
  // Where the domain's thread leaves the exception that ended it (a global root in the spawner's
  // handle, read by velk_domain_join); null for domain 0. Set by the spawner before the thread
  // starts, written by the domain's thread while it holds its domain lock.
  value *failure = nullptr;

  struct stack_info *own_stack = nullptr;
  memprof_thread_s main_memprof;
  memprof_thread_s *memprof_current = nullptr;
};

// A domain's state and the runtime's part of it side by side, so that internal_of finds the part
// without a load (velk_domain_state::internal holds the same pointer). Each slot starts a cache
// line: one domain's word shares no line with another domain's.
struct alignas(64) DomainSlot {
  velk_domain_state state;
  velk_domain_internal internal;
};
static_assert(std::is_standard_layout_v<DomainSlot>, "a slot's state is its first member");

// The runtime's part of a domain state (any state: they are all in slots).
inline velk_domain_internal *internal_of(velk_domain_state *s) {
  return &reinterpret_cast<DomainSlot *>(s)->internal;
}

#pragma GCC visibility push(hidden)

namespace velk_rt {

// ---- locks.cpp -----------------------------------------------------------------------------

void domain_lock_acquire(velk_domain_internal *d);
// Takes the lock only while (word & mask) == want, waiting for it as long as that holds: true
// once it holds the lock, false once the word shows otherwise.
bool domain_lock_acquire_while(velk_domain_internal *d, uintptr_t mask, uintptr_t want);
void domain_lock_release(velk_domain_internal *d);
inline bool domain_lock_held_by_self(const velk_domain_internal *d) {
  return (d->word.load(std::memory_order_relaxed) & DW_OWNER) == self_id();
}
// Ends the process if the calling thread's pointer has any of the word's flag bits set, or its
// errno is not at errno_offset from it: once at start-up and for each thread that binds itself
// to a domain.
void check_thread_pointer(const char *who);

// ---- domains.cpp ---------------------------------------------------------------------------

uintnat max_domains();
velk_domain_state *domain_state(int id);
// True when `root` is the backtrace_last_exn of one of the domain states: a generational root
// registered at start-up that stays registered for good. The slots are one array, so this is a
// subtraction and two compares (before start-up the span is 0 and nothing matches).
inline bool is_last_exn_root(const value *root) {
  uintptr_t offset = reinterpret_cast<uintptr_t>(root) - last_exn_roots_first;
  return offset < last_exn_roots_span && offset % sizeof(DomainSlot) == 0;
}
// The context checks below sit on every entry point, so each is one load and one compare
// inline; what they report is out of line.
[[noreturn]] void fatal_unbound(const char *who);
[[noreturn]] void fatal_not_holding(const char *who, const velk_domain_state *s);
[[noreturn]] void fatal_in_event_callback(const char *who);
// The calling thread's domain, which it must be bound to. The testing build, and any build with
// assertions on, also refuses a caller inside a callback of the threads library's events, where
// managed code and the managed heap are forbidden (one thread-local load; the installed build
// leaves it out of every entry point).
inline velk_domain_state *bound_domain(const char *who) {
#if defined(VELK_TESTING) || !defined(NDEBUG)
  if (__builtin_expect(velk_in_event_callback != 0, 0))
    fatal_in_event_callback(who);
#endif
  velk_domain_state *s = velk_state;
  if (__builtin_expect(s == nullptr, 0))
    fatal_unbound(who);
  return s;
}
// The calling thread's domain, whose lock it must hold (it runs managed code).
inline velk_domain_state *running_domain(const char *who) {
  velk_domain_state *s = bound_domain(who);
  if (__builtin_expect(!domain_lock_held_by_self(internal_of(s)), 0))
    fatal_not_holding(who, s);
  return s;
}
// Ids of the live domains, ascending, into `ids` (max_domains() entries); returns how many.
// Takes domains_mutex.
int live_domain_ids(int *ids);
// Marks every domain as having actions pending. Async-signal-safe.
void set_all_actions_pending();
// Applies `action` to the start closures of the live domains (the collector, which holds
// domains_mutex).
void scan_start_closures(scanning_action action, void *data);

// ---- backup_thread.cpp ---------------------------------------------------------------------

// Starts the domain's backup thread: 0, or the error of pthread_create. Takes bt_mutex.
int start_backup_thread(velk_domain_internal *d);
// Signals the domain's backup thread, when it has one, that the word may show the domain outside
// with a request pending. Takes bt_mutex.
void wake_backup_thread(velk_domain_internal *d);
// Asks the domain's backup thread to end and waits for it (if it has one).
void stop_backup_thread(velk_domain_internal *d);
// In a forked child, for the forking domain: its backup thread is gone and no other is started.
void domain_after_fork_child(velk_domain_state *s);

// ---- blocking.cpp --------------------------------------------------------------------------

// The safepoint: joins a pending collection, then runs interrupts and signal handlers.
void safepoint(velk_domain_state *s);
// An allocation's safepoint: joins a pending collection and runs a pending interrupt; signal
// handlers wait for the next full safepoint (blocking.cpp says why).
void allocation_safepoint(velk_domain_state *s);
// Gives the domain lock up while a collection is pending, and takes it back afterwards.
void join_pending_collection(velk_domain_state *s);

// ---- memory.cpp ------------------------------------------------------------------------------

// Blocks up to this size come from the pools of the calling thread's domain.
constexpr size_t max_small = 256;
// The pools of each domain; at start-up, before any thread is bound to a domain.
void memory_init(uintnat max_domains);
// The runtime's own native blocks, neither counted nor open to fault injection: null on failure.
void *native_alloc(size_t size);
void native_free(void *p); // accepts null
// An alternate signal stack's slot, untouched: its handle (null on failure), its base and size.
void *signal_stack_alloc(void **base, size_t *size);
// The base and size of a slot given out by signal_stack_alloc, or null for anything else.
void *signal_stack_base(void *handle, size_t *size);
void signal_stack_free(void *handle);

// ---- heap.cpp ------------------------------------------------------------------------------

void heap_init(uintnat wsize);
value alloc_block(velk_domain_state *s, uintnat wosize, unsigned tag);

// ---- collector.cpp -------------------------------------------------------------------------

void collect(velk_domain_state *s, uintnat request_words, bool forced);
bool in_collector();
// The calling thread is the collector, copying (set with heap_mutex held) / running finalizers.
extern __thread bool collecting VELK_TLS_MODEL;
extern __thread bool finalizing VELK_TLS_MODEL;
// The words of the current semispace: written by heap_init and the collector, read anywhere.
extern std::atomic<uintnat> stat_heap_wsize;

// ---- roots.cpp -----------------------------------------------------------------------------

// The table of global roots; at start-up, before any root is registered.
void roots_init();
void register_root(value *root);
// A registered root other than a domain's last exception: checked under roots_mutex.
void modify_registered_root(value *root, value v);
inline void modify_root(value *root, value v) {
  // The domains' own last-exception roots are stored at every hand-over of a domain, and are
  // known registered without the lock and the lookup. The writer holds that domain's lock, and
  // the collector holds every domain lock, so the store needs no lock of its own.
  if (is_last_exn_root(root))
    *root = v;
  else
    modify_registered_root(root, v);
}
// Applies `action` to every registered global root (the collector). Takes roots_mutex.
void scan_global_roots(scanning_action action, void *data);
// The roots of one thread context: local roots, the live part of a stack, a register area.
void scan_context(scanning_action action, void *data, velk__roots_block *local_roots,
                  stack_info *stack, value *gc_regs, const char *who);

// ---- exceptions.cpp ------------------------------------------------------------------------

void exceptions_init();
[[noreturn]] void raise_exn(value exn, const char *where);
// Calls `hook` (a hook of a threads library, run by a domain's own thread outside any callback):
// the unit value when it returns, or the exception it raised, with local_roots and the managed
// stack put back as they were at the call.
value run_hook_under_handler(void (*hook)(void));
// The exceptions in flight (thrown and not yet caught) as roots.
void scan_inflight(scanning_action action, void *data);
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((cold, format(printf, 1, 2)));

// ---- context.cpp ---------------------------------------------------------------------------

// No stack holds more words than this (velk_alloc_main_stack refuses larger ones).
constexpr uintnat max_stack_words = static_cast<uintnat>(1) << 36;
// A managed stack of `wsize` words (counted: made through velk_alloc_main_stack), or null.
stack_info *new_stack(uintnat wsize, bool counted);
// Makes room for `room` more words below sp, moving the live words into larger storage (twice
// the size, or more, up to params.max_stack_wsize, or the stack's own size if larger). False
// when it cannot: the push must raise Stack_overflow. Only the thread that owns the stack.
bool grow_stack(stack_info *stack, uintnat room);
void free_stack(stack_info *stack);
uintnat stack_depth(const stack_info *stack);
void check_stack(const stack_info *stack, const char *who);
backtrace_slot *new_backtrace_buffer();
void check_gc_regs(const velk_domain_state *s, const char *who);
void memprof_init_main(velk_domain_state *s);

// ---- signals.cpp ---------------------------------------------------------------------------

void run_signal_handlers();

// ---- testing.cpp ---------------------------------------------------------------------------

// The runtime is built twice from these sources: libvelkrt_testing (VELK_TESTING set), which the
// tests link, records, injects faults, counts what is alive and has the perturbed scheduler's
// points; libvelkrt, the one installed, has none of that, and each of these helpers compiles to
// nothing there.
#ifdef VELK_TESTING

extern std::atomic<bool> recorder_on;
void record_slow(velk_event_kind kind, uintnat arg);
// One relaxed load while the recorder is off.
inline void record(velk_event_kind kind, uintnat arg = 0) {
  if (recorder_on.load(std::memory_order_relaxed))
    record_slow(kind, arg);
}

extern std::atomic<bool> faults_armed;
bool fault_slow(velk_fault_point point);
// True when this call at `point` must fail. One relaxed load while nothing is armed.
inline bool fault(velk_fault_point point) {
  return faults_armed.load(std::memory_order_relaxed) && fault_slow(point);
}

extern std::atomic<bool> perturb_active;
void perturb_slow(velk_perturb_point point, uintnat arg);
// A point of the perturbed scheduler (perturb.cpp): one relaxed load while the schedule is off
// and no observer is set. Never in a signal handler.
inline void perturb(velk_perturb_point point, uintnat arg = 0) {
  if (perturb_active.load(std::memory_order_relaxed))
    perturb_slow(point, arg);
}
// A point whose argument is a domain's id, read only while the schedule or an observer is on.
inline void perturb_at(velk_perturb_point point, const velk_domain_state *s) {
  if (perturb_active.load(std::memory_order_relaxed))
    perturb_slow(point, static_cast<uintnat>(s->id));
}
inline void perturb_at(velk_perturb_point point, const velk_domain_internal *d) {
  if (perturb_active.load(std::memory_order_relaxed))
    perturb_slow(point, static_cast<uintnat>(d->state->id));
}

extern Mutex faults_mutex;
extern Mutex recorder_mutex;
extern CondVar recorder_cv;

using LiveCounter = std::atomic<intnat>;
extern LiveCounter live_stat_blocks;
extern LiveCounter live_stacks;
extern LiveCounter live_signal_stacks;
extern LiveCounter live_memprof_threads;
extern LiveCounter live_signal_stack_slots;

#else

inline void record(velk_event_kind, uintnat = 0) {}
inline bool fault(velk_fault_point) {
  return false;
}
// Not even an empty call: the points leave the installed runtime's code as it is without them.
#define perturb(...) ((void)0)
#define perturb_at(...) ((void)0)

// Takes the counting calls of the testing build and keeps nothing.
struct LiveCounter {
  void fetch_add(intnat, std::memory_order) {}
  void fetch_sub(intnat, std::memory_order) {}
};
// Unused here; they exist so that fork takes the same list of mutexes in both builds.
inline Mutex faults_mutex;
inline Mutex recorder_mutex;
inline CondVar recorder_cv;

inline LiveCounter live_stat_blocks;
inline LiveCounter live_stacks;
inline LiveCounter live_signal_stacks;
inline LiveCounter live_memprof_threads;
inline LiveCounter live_signal_stack_slots;

#endif

} // namespace velk_rt

#pragma GCC visibility pop

#endif

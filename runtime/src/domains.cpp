// SPDX-License-Identifier: MIT
// Domains: the slot table, the domain locks, each domain's backup thread, safepoints, blocking
// sections, spawning and joining domains, and the runtime's start-up.
//
// A domain runs managed code on the OS thread that holds its domain lock. The lock changes hands
// at blocking sections (through the enter and leave hooks, which a threads library replaces),
// at collections (a domain that sees a collection pending at a safepoint gives its lock to the
// collector until the collection is over), and on the backup thread.
//
// The backup thread (bt) of a domain serves the domain's interrupt requests while the domain is
// marked as outside managed code (between velk_bt_exit_velk and velk_bt_enter_velk). The mark
// is the atomic in_blocking (a bt_mark); the bt itself, when it exists, is:
//
//   idle      waits on bt_cv, under bt_mutex, until bt_stop, or in_blocking is OUTSIDE while
//             interrupt_pending is set
//   claiming  it turned in_blocking from OUTSIDE to CLAIMED and is taking the domain lock,
//             without bt_mutex (so that a thread holding the domain lock can still take
//             bt_mutex); once it holds the lock it turns CLAIMED back to OUTSIDE under
//             bt_mutex and broadcasts bt_claim_cv
//   serving   holds the domain lock, runs velk_domain_external_interrupt_hook, gives it back
//
// A blocking section marks and unmarks with one atomic read-modify-write each and takes
// bt_mutex only when there is something to do: an interrupt is pending on exit (the bt must be
// woken), or a claim is in progress on entry (the caller must wait for it to complete).
//
// Why the bt never takes the domain lock after the domain went back to managed code: the bt
// takes it only after its compare-and-swap OUTSIDE -> CLAIMED succeeded, and velk_bt_enter_velk
// returns only after its own compare-and-swap OUTSIDE -> IN_VELK succeeded. Both are on the
// one word, so one of them comes first in its modification order. If the entry's comes first,
// the bt's fails (it reads IN_VELK) and the bt goes back to waiting. If the bt's comes first,
// the entry reads CLAIMED and waits until the bt, already holding the domain lock, has turned the
// word back to OUTSIDE; only then does its own compare-and-swap succeed, and its caller waits
// for the lock, which the bt gives back once the hook has returned.
//
// Why an interrupt requested while the domain is outside managed code is never lost: the
// requester (velk_interrupt_self) stores interrupt_pending, then loads in_blocking; the exit
// (velk_bt_exit_velk) exchanges in_blocking, then loads interrupt_pending. All four are
// sequentially consistent, so in their single total order one thread's store precedes the
// other's load: either the exit sees the request, or the requester sees the domain outside
// (or already claimed, or back in managed code). Whoever sees it takes bt_mutex, starts the bt if
// there is none, and signals bt_cv; the bt tests its condition under bt_mutex, so the signal
// cannot fall between its test and its wait. A bt that is claiming or serving meanwhile tests
// its condition again before it waits, and finds the request. A domain back in managed code (the
// bt's claim failed, or nobody woke it) consumes the request at its next safepoint.
//
// Slots: a slot is live from velk_domain_spawn (or velk_runtime_init for domain 0) until its
// thread has given its domain lock up for good; live, start_closure and velk_num_domains_running
// change together under domains_mutex. A slot's state is reset by the spawner while the slot is
// not live; no collector can be copying then, since the spawner holds its own domain lock.
//
// Lock order: see internal.h. Here: a domain lock is never waited for while domains_mutex or a
// bt_mutex is held.
#include <errno.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "internal.h"

namespace velk_rt {

Mutex domains_mutex;
// A new stack starts small and grows: most threads push little, and an idle thread's stack then
// shares its page with its neighbours'.
struct velk_params_s params = {16, 256 * 1024, 16, 1024 * 1024};
uintptr_t last_exn_roots_first = 0;
uintptr_t last_exn_roots_span = 0;

namespace {

velk_domain_state *states = nullptr;       // max_domains() states, never freed
velk_domain_internal *internals = nullptr; // their runtime parts
std::atomic<bool> runtime_started{false};
thread_local bool is_backup_thread VELK_TLS_MODEL = false;

void default_enter_blocking_section() {
  velk_bt_exit_velk();
  velk_release_domain_lock();
}

void default_leave_blocking_section() {
  velk_bt_enter_velk();
  velk_acquire_domain_lock();
}

// ---- Backup thread -----------------------------------------------------------------------

void *backup_thread_main(void *arg) {
  auto *d = static_cast<velk_domain_internal *>(arg);
  velk_state = d->state;
  is_backup_thread = true;
  d->bt_mutex.lock();
  for (;;) {
    while (!d->bt_stop && !(d->in_blocking.load(std::memory_order_acquire) == BT_OUTSIDE &&
                            d->interrupt_pending.load(std::memory_order_acquire) != 0))
      d->bt_cv.wait(d->bt_mutex);
    if (d->bt_stop)
      break;
    int mark = BT_OUTSIDE;
    // Seq_cst: pairs with velk_bt_enter_velk's compare-and-swap on the same word (see above).
    // A failure means the domain went back to managed code: it serves the request itself.
    if (!d->in_blocking.compare_exchange_strong(mark, BT_CLAIMED, std::memory_order_seq_cst))
      continue;
    d->bt_mutex.unlock();
    domain_lock_acquire(d);
    d->bt_mutex.lock();
    d->in_blocking.store(BT_OUTSIDE, std::memory_order_seq_cst);
    d->bt_claim_cv.broadcast();
    d->bt_mutex.unlock();
    if (d->interrupt_pending.exchange(0, std::memory_order_acq_rel) != 0) {
      void (*hook)(void) = velk_domain_external_interrupt_hook;
      if (hook != nullptr) {
        record(VELK_EV_EXTERNAL_INTERRUPT_HOOK, 1);
        hook();
      }
    }
    domain_lock_release(d);
    d->bt_mutex.lock();
  }
  d->bt_mutex.unlock();
  return nullptr;
}

// With bt_mutex held.
void start_backup_thread(velk_domain_internal *d) {
  d->bt_stop = false;
  int err = pthread_create(&d->bt_thread, nullptr, backup_thread_main, d);
  if (err != 0)
    fatal("domain %d: cannot start its backup thread: %s", d->state->id, strerror(err));
  d->bt_running = true;
}

// An interrupt is pending while the domain is outside managed code: the bt must serve it, and is
// started first if the domain has none (but for a forked child's forking domain, which starts
// none: see domain_after_fork_child; the interrupt then waits for the next safepoint).
void wake_backup_thread(velk_domain_internal *d) {
  Guard g(d->bt_mutex);
  if (!d->bt_running) {
    if (!d->bt_wanted)
      return;
    start_backup_thread(d);
  }
  d->bt_cv.signal();
}

void stop_backup_thread(velk_domain_internal *d) {
  d->bt_mutex.lock();
  bool running = d->bt_running;
  d->bt_stop = true;
  d->bt_cv.signal();
  d->bt_mutex.unlock();
  if (running)
    pthread_join(d->bt_thread, nullptr);
  Guard g(d->bt_mutex);
  d->bt_running = false;
}

void bt_exit(velk_domain_internal *d) {
  // Seq_cst, like the load that follows: pairs with velk_interrupt_self's store and load.
  if (d->in_blocking.exchange(BT_OUTSIDE, std::memory_order_seq_cst) != BT_IN_VELK)
    fatal("velk_bt_exit_velk: domain %d is already outside managed code", d->state->id);
  if (d->interrupt_pending.load(std::memory_order_seq_cst) != 0)
    wake_backup_thread(d);
}

void bt_enter(velk_domain_internal *d) {
  int mark = BT_OUTSIDE;
  // Seq_cst: pairs with the backup thread's claim on the same word.
  if (d->in_blocking.compare_exchange_strong(mark, BT_IN_VELK, std::memory_order_seq_cst))
    return;
  if (mark == BT_IN_VELK)
    fatal("velk_bt_enter_velk: domain %d is not outside managed code", d->state->id);
  // The backup thread is taking the domain lock: it must have it before the domain goes back.
  Guard g(d->bt_mutex);
  while (d->in_blocking.load(std::memory_order_seq_cst) == BT_CLAIMED)
    d->bt_claim_cv.wait(d->bt_mutex);
  mark = BT_OUTSIDE;
  // Cannot fail: the claim is over, and only this domain's own thread marks it otherwise.
  d->in_blocking.compare_exchange_strong(mark, BT_IN_VELK, std::memory_order_seq_cst);
}

// ---- Slots --------------------------------------------------------------------------------

// The state of a domain about to start, with `stack` as its own managed stack: the spawner,
// with the slot not live (or the first domain at start-up).
void reset_slot(velk_domain_state *s, stack_info *stack) {
  velk_domain_internal *d = s->internal;
  d->own_stack = stack;
  s->current_stack = stack;
  s->c_stack = nullptr;
  s->gc_regs = nullptr;
  s->gc_regs_buckets = nullptr;
  s->exn_handler = nullptr;
  s->local_roots = nullptr;
  s->backtrace_pos = 0;
  s->backtrace_buffer = nullptr;
  s->backtrace_last_exn = Val_unit;
  s->trap_sp_off = 0;
  s->trap_barrier_off = 0;
  s->external_raise = nullptr;
  s->requested_external_interrupt.store(0, std::memory_order_relaxed);
  s->backtrace_active = 0;
  d->in_blocking.store(BT_IN_VELK, std::memory_order_relaxed);
  d->interrupt_pending.store(0, std::memory_order_relaxed);
  d->action_pending.store(0, std::memory_order_relaxed);
  d->bt_stop = false;
  d->bt_running = false;
  d->bt_wanted = true;
  d->start_closure = Val_unit;
  memprof_init_main(s);
}

// The domain's own context goes with its thread: by now (its callback returned, the stop hook
// ran) the domain state must hold that context again, empty.
void release_slot_context(velk_domain_state *s) {
  velk_domain_internal *d = s->internal;
  if (s->current_stack != d->own_stack)
    fatal("domain %d: ends with a managed stack that is not its own", s->id);
  if (s->local_roots != nullptr || s->exn_handler != nullptr || s->c_stack != nullptr)
    fatal("domain %d: ends with local roots, handlers or callbacks still registered", s->id);
  free_stack(d->own_stack);
  d->own_stack = nullptr;
  s->current_stack = nullptr;
  velk_free_backtrace_buffer(s->backtrace_buffer);
  s->backtrace_buffer = nullptr;
  s->backtrace_pos = 0;
  velk_free_gc_regs_buckets(s->gc_regs_buckets);
  s->gc_regs_buckets = nullptr;
  s->gc_regs = nullptr;
  s->backtrace_last_exn = Val_unit;
  d->memprof_current = nullptr;
}

// Records what ended the domain, keeping the first: the domain's thread holds its lock, so no
// collection runs while it stores into the root.
void record_failure(velk_domain_internal *d, value exn) {
  if (exn != Val_unit && d->failure != nullptr && *d->failure == Val_unit)
    *d->failure = exn;
}

void *domain_thread_main(void *arg) {
  auto *d = static_cast<velk_domain_internal *>(arg);
  velk_domain_state *s = d->state;
  velk_state = s;
  domain_lock_acquire(d);
  // A collection that began after this slot became live may be waiting for this lock.
  join_pending_collection(s);
  d->bt_mutex.lock();
  start_backup_thread(d);
  d->bt_mutex.unlock();
  // The library's hooks run under a handler: what they raise reaches velk_domain_join. A domain
  // whose initialize hook failed does not run, and its stop hook, which would wind up what the
  // initialize hook made, does not run either.
  value started = Val_unit;
  if (velk_domain_initialize_hook != nullptr)
    started = run_hook_under_handler(velk_domain_initialize_hook);
  record_failure(d, started);
  if (started == Val_unit) {
    value result = velk_callback_exn(d->start_closure, Val_unit);
    if (Is_exception_result(result))
      record_failure(d, Extract_exception(result));
  }
  d->start_closure = Val_unit;
  // Still running managed code and counted among the running domains.
  if (started == Val_unit && velk_domain_stop_hook != nullptr)
    record_failure(d, run_hook_under_handler(velk_domain_stop_hook));
  stop_backup_thread(d);
  release_slot_context(s);
  domain_lock_release(d);
  {
    Guard g(domains_mutex);
    d->live = false;
    d->failure = nullptr;
    velk_num_domains_running.fetch_sub(1, std::memory_order_acq_rel);
  }
  velk_state = nullptr;
  return nullptr;
}

} // namespace

void Mutex::reinit() {
  if (pthread_mutex_init(&m_, nullptr) != 0) {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    memcpy(&m_, &fresh, sizeof m_);
  }
}

bool CondVar::wait_until(Mutex &m, const timespec &deadline) {
  return pthread_cond_clockwait(&c_, m.native(), CLOCK_MONOTONIC, &deadline) != ETIMEDOUT;
}

void CondVar::reinit() {
  if (pthread_cond_init(&c_, nullptr) != 0) {
    pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
    memcpy(&c_, &fresh, sizeof c_);
  }
}

uintnat max_domains() {
  return params.max_domains;
}

velk_domain_state *domain_state(int id) {
  return &states[id];
}

void fatal_unbound(const char *who) {
  fatal("%s: the calling thread is not bound to a domain", who);
}

void fatal_not_holding(const char *who, const velk_domain_state *s) {
  fatal("%s: the calling thread does not hold the lock of domain %d", who, s->id);
}

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the domain lock's word is a futex");

uint32_t *futex_word(DomainLock &l) {
  return reinterpret_cast<uint32_t *>(&l.word);
}

} // namespace

void domain_lock_acquire(velk_domain_internal *d) {
  DomainLock &l = d->lock;
  uint32_t seen = 0;
  // Acquire, here and below: pairs with the release exchange of the holder that freed it.
  if (!l.word.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    // Held: mark it as having a sleeper, and sleep until a release finds the mark and wakes one
    // thread. Every thread that wakes takes the lock marked as well, since others may still
    // sleep; at worst a release makes one needless wake-up call.
    if (seen != 2)
      seen = l.word.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      syscall(SYS_futex, futex_word(l), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
      seen = l.word.exchange(2, std::memory_order_acquire);
    }
  }
  l.owner.store(self_id(), std::memory_order_relaxed);
}

void domain_lock_release(velk_domain_internal *d) {
  DomainLock &l = d->lock;
  l.owner.store(0, std::memory_order_relaxed);
  // Release: pairs with the acquire of the next holder.
  if (l.word.exchange(0, std::memory_order_release) == 2)
    syscall(SYS_futex, futex_word(l), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int live_domain_ids(int *ids) {
  Guard g(domains_mutex);
  int n = 0;
  for (uintnat i = 0; i < params.max_domains; ++i)
    if (internals[i].live)
      ids[n++] = static_cast<int>(i);
  return n;
}

void scan_start_closures(scanning_action action, void *data) {
  for (uintnat i = 0; i < params.max_domains; ++i)
    if (internals[i].live)
      action(data, internals[i].start_closure, &internals[i].start_closure);
}

void join_pending_collection(velk_domain_state *s) {
  while (gc_pending.load(std::memory_order_acquire)) {
    domain_lock_release(s->internal);
    {
      Guard g(gc_state_mutex);
      while (gc_pending.load(std::memory_order_relaxed))
        gc_done_cv.wait(gc_state_mutex);
    }
    domain_lock_acquire(s->internal);
  }
}

void safepoint(velk_domain_state *s) {
  velk_domain_internal *d = s->internal;
  if (gc_pending.load(std::memory_order_acquire))
    join_pending_collection(s);
  if (d->interrupt_pending.load(std::memory_order_relaxed) != 0 &&
      d->interrupt_pending.exchange(0, std::memory_order_acq_rel) != 0) {
    void (*hook)(void) = velk_domain_external_interrupt_hook;
    if (hook != nullptr) {
      record(VELK_EV_EXTERNAL_INTERRUPT_HOOK, 0);
      hook();
    }
  }
  if (d->action_pending.load(std::memory_order_relaxed) != 0) {
    d->action_pending.store(0, std::memory_order_relaxed);
    run_signal_handlers();
  }
}

void set_all_actions_pending() {
  velk_domain_internal *all = internals;
  if (all == nullptr)
    return;
  for (uintnat i = 0; i < params.max_domains; ++i)
    all[i].action_pending.store(1, std::memory_order_release);
}

void domain_after_fork_child(velk_domain_state *s) {
  velk_domain_internal *d = s->internal;
  d->bt_cv.reinit();
  d->bt_claim_cv.reinit();
  d->bt_running = false;
  d->bt_stop = false;
  // No backup thread in the child. The process may have forked from a thread that is not its
  // first one; such a child ends when its last thread ends, which a runtime thread waiting for
  // work would prevent for ever (and ThreadSanitizer forbids new threads after a fork of several).
  // An interrupt asked for while the domain is outside managed code waits for its next safepoint.
  d->bt_wanted = false;
  // Interrupts asked for in the parent (its tick thread's) have nobody to ask for them here.
  d->interrupt_pending.store(0, std::memory_order_relaxed);
}

} // namespace velk_rt

using namespace velk_rt;

// A spawned domain as its spawner holds it. `failure` is a generational global root from the
// spawn to the join: the exception that ended the domain, or the unit value.
struct velk_domain_handle {
  pthread_t thread;
  int id;
  value failure;
};

extern "C" {

__thread velk_domain_state *velk_state VELK_TLS_MODEL = nullptr;
const struct velk_params_s *velk_params = &velk_rt::params;
atomic_uintnat velk_num_domains_running{0};
int velk_debugger_in_use = 0;

std::atomic<scan_roots_hook> velk_scan_roots_hook{nullptr};
void (*velk_enter_blocking_section_hook)(void) = default_enter_blocking_section;
void (*velk_leave_blocking_section_hook)(void) = default_leave_blocking_section;
void (*velk_domain_external_interrupt_hook)(void) = nullptr;
void (*velk_domain_initialize_hook)(void) = nullptr;
void (*velk_domain_stop_hook)(void) = nullptr;
void (*velk_atfork_hook)(void) = nullptr;

void velk_runtime_init(const struct velk_runtime_config *config) {
  if (runtime_started.exchange(true))
    fatal("velk_runtime_init: the runtime is already initialized");
  if (config != nullptr) {
    if (config->max_domains != 0)
      params.max_domains = config->max_domains;
    if (config->heap_wsize != 0)
      params.heap_wsize = config->heap_wsize;
    if (config->init_stack_wsize != 0)
      params.init_stack_wsize = config->init_stack_wsize;
    if (config->max_stack_wsize != 0)
      params.max_stack_wsize = config->max_stack_wsize;
  }
  if (params.max_domains > 4096)
    fatal("velk_runtime_init: max_domains %lu is too large", (unsigned long)params.max_domains);
  if (params.init_stack_wsize > max_stack_words || params.max_stack_wsize > max_stack_words)
    fatal("velk_runtime_init: a managed stack of more than %lu words is too large",
          static_cast<unsigned long>(max_stack_words));
  memory_init(params.max_domains);
  heap_init(params.heap_wsize);
  states = new velk_domain_state[params.max_domains]();
  internals = new velk_domain_internal[params.max_domains];
  for (uintnat i = 0; i < params.max_domains; ++i) {
    states[i].id = static_cast<int>(i);
    states[i].internal = &internals[i];
    states[i].backtrace_last_exn = Val_unit;
    internals[i].state = &states[i];
    // The last raised exception of a domain is one of the runtime's generational roots.
    register_root(&states[i].backtrace_last_exn);
  }
  last_exn_roots_first = reinterpret_cast<uintptr_t>(&states[0].backtrace_last_exn);
  last_exn_roots_span = params.max_domains * sizeof(velk_domain_state);

  velk_domain_state *s = &states[0];
  velk_domain_internal *d = s->internal;
  stack_info *stack = new_stack(params.init_stack_wsize, false);
  if (stack == nullptr)
    fatal("velk_runtime_init: cannot allocate the managed stack of domain 0");
  reset_slot(s, stack);
  d->live = true;
  velk_num_domains_running.store(1, std::memory_order_release);
  velk_state = s;
  domain_lock_acquire(d);
  d->bt_mutex.lock();
  start_backup_thread(d);
  d->bt_mutex.unlock();
  exceptions_init();
}

void velk_init_domain_self(int id) {
  if (states == nullptr)
    fatal("velk_init_domain_self: the runtime is not initialized");
  if (id < 0 || static_cast<uintnat>(id) >= params.max_domains)
    fatal("velk_init_domain_self: no domain %d", id);
  velk_state = &states[id];
  record(VELK_EV_INIT_DOMAIN_SELF, static_cast<uintnat>(id));
}

void velk_acquire_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_acquire_domain_lock");
  if (domain_lock_held_by_self(s->internal))
    fatal("velk_acquire_domain_lock: the calling thread already holds the lock of domain %d",
          s->id);
  domain_lock_acquire(s->internal);
  record(VELK_EV_ACQUIRE_DOMAIN_LOCK);
}

void velk_release_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_release_domain_lock");
  if (!domain_lock_held_by_self(s->internal))
    fatal("velk_release_domain_lock: the calling thread does not hold the lock of domain %d",
          s->id);
  record(VELK_EV_RELEASE_DOMAIN_LOCK);
  domain_lock_release(s->internal);
}

void velk_reset_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_reset_domain_lock");
  DomainLock &l = s->internal->lock;
  // In a forked child the calling thread is the only one: the threads that held the lock or
  // slept on it in the parent do not exist here, so the lock is simply made free.
  l.owner.store(0, std::memory_order_relaxed);
  l.word.store(0, std::memory_order_relaxed);
  record(VELK_EV_RESET_DOMAIN_LOCK);
}

int velk_bt_is_in_blocking_section(void) {
  velk_domain_state *s = bound_domain("velk_bt_is_in_blocking_section");
  int answer = s->internal->in_blocking.load(std::memory_order_acquire) != BT_IN_VELK ? 1 : 0;
  record(VELK_EV_BT_IS_IN_BLOCKING_SECTION, static_cast<uintnat>(answer));
  return answer;
}

void velk_bt_enter_velk(void) {
  velk_domain_state *s = bound_domain("velk_bt_enter_velk");
  record(VELK_EV_BT_ENTER_VELK);
  bt_enter(s->internal);
}

void velk_bt_exit_velk(void) {
  velk_domain_state *s = bound_domain("velk_bt_exit_velk");
  record(VELK_EV_BT_EXIT_VELK);
  bt_exit(s->internal);
}

int velk_bt_is_self(void) {
  int answer = is_backup_thread ? 1 : 0;
  record(VELK_EV_BT_IS_SELF, static_cast<uintnat>(answer));
  return answer;
}

void velk_interrupt_self(void) {
  velk_domain_state *s = bound_domain("velk_interrupt_self");
  velk_domain_internal *d = s->internal;
  record(VELK_EV_INTERRUPT_SELF);
  // Seq_cst, like the load that follows: pairs with velk_bt_exit_velk's exchange and load, and
  // releases to the acquire of the next safepoint or of the backup thread's exchange.
  d->interrupt_pending.store(1, std::memory_order_seq_cst);
  if (d->in_blocking.load(std::memory_order_seq_cst) == BT_OUTSIDE)
    wake_backup_thread(d);
}

velk_domain_handle *velk_domain_spawn(value closure) {
  running_domain("velk_domain_spawn");
  if (Is_long(closure) || Tag_val(closure) != Closure_tag)
    fatal("velk_domain_spawn: not a closure");
  auto *handle = new (std::nothrow) velk_domain_handle{};
  if (handle == nullptr)
    velk_raise_out_of_memory();
  handle->failure = Val_unit;
  register_root(&handle->failure);
  auto give_up = [handle] {
    velk_remove_generational_global_root(&handle->failure);
    delete handle;
  };
  stack_info *stack = new_stack(params.init_stack_wsize, false);
  if (stack == nullptr) {
    give_up();
    velk_raise_out_of_memory();
  }
  velk_domain_internal *d = nullptr;
  {
    Guard g(domains_mutex);
    for (uintnat i = 0; i < params.max_domains; ++i)
      if (!internals[i].live) {
        d = &internals[i];
        break;
      }
    if (d != nullptr) {
      reset_slot(d->state, stack);
      d->start_closure = closure;
      d->failure = &handle->failure;
      d->live = true;
      // Counted before its thread can run, so that it sees itself counted.
      velk_num_domains_running.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  if (d == nullptr) {
    free_stack(stack);
    give_up();
    velk_failwith("Domain.spawn: the maximum number of domains is running");
  }
  handle->id = d->state->id;
  int err = pthread_create(&handle->thread, nullptr, domain_thread_main, d);
  if (err != 0) {
    {
      Guard g(domains_mutex);
      free_stack(d->own_stack);
      d->own_stack = nullptr;
      d->state->current_stack = nullptr;
      d->start_closure = Val_unit;
      d->failure = nullptr;
      d->live = false;
      velk_num_domains_running.fetch_sub(1, std::memory_order_acq_rel);
    }
    give_up();
    velk_check_error(err, "Domain.spawn");
  }
  return handle;
}

void velk_domain_join(velk_domain_handle *handle) {
  running_domain("velk_domain_join");
  velk_enter_blocking_section();
  pthread_join(handle->thread, nullptr);
  velk_leave_blocking_section();
  // Nothing allocates from here to the raise: the value read from the root stays current.
  value failure = handle->failure;
  velk_remove_generational_global_root(&handle->failure);
  delete handle;
  if (failure != Val_unit)
    velk_raise(failure);
}

int velk_domain_handle_id(const velk_domain_handle *handle) {
  return handle->id;
}

void velk_poll(void) {
  safepoint(running_domain("velk_poll"));
}

void velk_process_pending_actions(void) {
  record(VELK_EV_PROCESS_PENDING_ACTIONS);
  safepoint(running_domain("velk_process_pending_actions"));
}

void velk_set_action_pending(velk_domain_state *dom) {
  record(VELK_EV_SET_ACTION_PENDING, reinterpret_cast<uintnat>(dom));
  dom->internal->action_pending.store(1, std::memory_order_release);
}

static void enter_hook(velk_domain_state *s) {
  record(VELK_EV_ENTER_BLOCKING_SECTION);
  velk_enter_blocking_section_hook();
  if (domain_lock_held_by_self(s->internal))
    fatal("velk_enter_blocking_section: the hook returned holding the lock of domain %d", s->id);
}

void velk_enter_blocking_section(void) {
  velk_domain_state *s = running_domain("velk_enter_blocking_section");
  safepoint(s);
  enter_hook(s);
}

void velk_enter_blocking_section_no_pending(void) {
  enter_hook(running_domain("velk_enter_blocking_section_no_pending"));
}

void velk_leave_blocking_section(void) {
  int saved_errno = errno;
  velk_domain_state *s = bound_domain("velk_leave_blocking_section");
  velk_leave_blocking_section_hook();
  if (!domain_lock_held_by_self(s->internal))
    fatal("velk_leave_blocking_section: the hook returned without the lock of domain %d", s->id);
  record(VELK_EV_LEAVE_BLOCKING_SECTION);
  // Signals that arrived meanwhile are handled at the next safepoint of this domain.
  if (signals_pending())
    s->internal->action_pending.store(1, std::memory_order_release);
  errno = saved_errno;
}

int velk_domain_lock_held_by_self(void) {
  velk_domain_state *s = velk_state;
  return s != nullptr && domain_lock_held_by_self(s->internal) ? 1 : 0;
}

} // extern "C"

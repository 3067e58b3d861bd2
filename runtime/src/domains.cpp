// SPDX-License-Identifier: MIT
// Domains: the slot table, spawning and joining domains, and the runtime's start-up.
//
// A domain runs managed code on the OS thread that holds its domain lock (locks.cpp); it hands
// the lock over at blocking sections and safepoints (blocking.cpp), and its backup thread
// (backup_thread.cpp) serves its interrupts while it is outside managed code. This file makes
// the domains: velk_runtime_init makes the calling thread domain 0, velk_domain_spawn starts a
// domain on a thread of its own (domain_thread_main), velk_domain_join waits for it to end. Every
// thread a domain needs exists before the spawn returns (its backup thread, then its own), so
// that a process short of threads gets a raise from the spawn, never a domain that cannot run.
//
// Slots: a slot is live from velk_domain_spawn (or velk_runtime_init for domain 0) until its
// thread has given its domain lock up for good; live, start_closure and velk_num_domains_running
// change together under domains_mutex. A slot's state is reset by the spawner, under
// domains_mutex, while the slot is not live; no collector can be copying then, since the spawner
// holds its own domain lock. But a collector may hold the slot's lock: one whose list of live
// domains was made while the slot's last domain still ran takes that lock once the domain has
// given it back for the last time, and keeps it until its collection is over, waiting meanwhile
// for the locks of the domains above it, the spawner's perhaps. So the reset keeps the owner and
// sleeper bits of the domain word and resets only the mark and the requests: the collector gives
// back a lock it still holds, and the new domain's thread waits for it (and then joins the
// collection). The state the collector scans is the new domain's, written before it copies.
// The slot's life is checked exhaustively by tests/model/domain_word.pml (scenario gc: a
// collection while a domain stops and a higher one reuses its slot; properties slot_reuse,
// mutex, managed).
// The slots (each a state and its runtime part) are made once by velk_runtime_init and never
// freed; params, and the span of the last-exception roots, are written by it before any other
// thread exists, and read anywhere after. The hook variables defined here are the threads library's
// to set (velk_scan_roots_hook is an atomic; the blocking-section hooks are blocking.cpp's).
//
// Lock order: see internal.h. Here: a domain lock is never waited for while domains_mutex or a
// bt_mutex is held.
#include <errno.h>
#include <string.h>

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

DomainSlot *slots = nullptr; // max_domains() of them, never freed
std::atomic<bool> runtime_started{false};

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
  // In managed code, no request, and actions marked pending: a signal recorded before the slot
  // was live marked only the domains of its time, and the first safepoint of this one runs
  // whatever is still recorded. The lock stays as it is, free or a collector's (see above), with
  // its sleepers. The new domain's threads are made after this; a collector's give-back is a
  // read-modify-write of the word, which reads this change or a later one. Release: pairs with
  // the acquire of that give-back's failed try, so that the mark it then carries into the word is
  // the one cleared here, not the old domain's.
  d->mark.store(0, std::memory_order_relaxed);
  uintptr_t word = d->word.load(std::memory_order_relaxed);
  while (!d->word.compare_exchange_weak(word, (word & (DW_OWNER | DW_SLEEPER)) | DW_ACTION,
                                        std::memory_order_release, std::memory_order_relaxed)) {
  }
  d->bt_stop = false;
  d->bt_running = false;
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
  check_thread_pointer("domain_thread_main");
  velk_state = s;
  perturb_at(VELK_PP_DOM_START, s);
  domain_lock_acquire(d);
  // A collection that began after this slot became live may be waiting for this lock.
  join_pending_collection(s);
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
  perturb_at(VELK_PP_DOM_STOP, s);
  if (started == Val_unit && velk_domain_stop_hook != nullptr)
    record_failure(d, run_hook_under_handler(velk_domain_stop_hook));
  release_slot_context(s);
  perturb_at(VELK_PP_DOM_LAST_RELEASE, s);
  domain_lock_release(d);
  perturb_at(VELK_PP_DOM_RELEASED, s);
  // After the lock's last give-back: a backup thread that waits for the lock to serve a request
  // is woken by it, finds the domain in managed code, and gives up.
  stop_backup_thread(d);
  perturb_at(VELK_PP_DOM_UNLIVE, s);
  {
    Guard g(domains_mutex);
    d->live = false;
    d->failure = nullptr;
    velk_num_domains_running.fetch_sub(1, std::memory_order_acq_rel);
  }
  perturb_at(VELK_PP_DOM_ENDED, s);
  velk_state = nullptr;
  return nullptr;
}

} // namespace

uintnat max_domains() {
  return params.max_domains;
}

velk_domain_state *domain_state(int id) {
  return &slots[id].state;
}

void fatal_unbound(const char *who) {
  fatal("%s: the calling thread is not bound to a domain", who);
}

void fatal_not_holding(const char *who, const velk_domain_state *s) {
  fatal("%s: the calling thread does not hold the lock of domain %d", who, s->id);
}

void fatal_in_event_callback(const char *who) {
  fatal("%s: called from a callback of the threads library's events, which must not run managed "
        "code or allocate from the managed heap (docs/observability.md)",
        who);
}

int live_domain_ids(int *ids) {
  Guard g(domains_mutex);
  int n = 0;
  for (uintnat i = 0; i < params.max_domains; ++i)
    if (slots[i].internal.live)
      ids[n++] = static_cast<int>(i);
  return n;
}

void scan_start_closures(scanning_action action, void *data) {
  for (uintnat i = 0; i < params.max_domains; ++i)
    if (slots[i].internal.live)
      action(data, slots[i].internal.start_closure, &slots[i].internal.start_closure);
}

void set_all_actions_pending() {
  DomainSlot *all = slots;
  if (all == nullptr)
    return;
  // Release: pairs with the acquire of the safepoint that consumes the mark.
  for (uintnat i = 0; i < params.max_domains; ++i)
    all[i].internal.word.fetch_or(DW_ACTION, std::memory_order_release);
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
__thread int velk_in_event_callback VELK_TLS_MODEL = 0;
const struct velk_params_s *velk_params = &velk_rt::params;
atomic_uintnat velk_num_domains_running{0};
int velk_debugger_in_use = 0;

std::atomic<scan_roots_hook> velk_scan_roots_hook{nullptr};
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
  roots_init();
  heap_init(params.heap_wsize);
  errno_offset = reinterpret_cast<intptr_t>(&errno) - static_cast<intptr_t>(self_id());
  check_thread_pointer("velk_runtime_init");
  slots = new DomainSlot[params.max_domains]();
  for (uintnat i = 0; i < params.max_domains; ++i) {
    velk_domain_state &state = slots[i].state;
    state.id = static_cast<int>(i);
    state.internal = &slots[i].internal;
    state.backtrace_last_exn = Val_unit;
    slots[i].internal.state = &state;
    // The last raised exception of a domain is one of the runtime's generational roots.
    register_root(&state.backtrace_last_exn);
  }
  last_exn_roots_first = reinterpret_cast<uintptr_t>(&slots[0].state.backtrace_last_exn);
  last_exn_roots_span = params.max_domains * sizeof(DomainSlot);

  velk_domain_state *s = &slots[0].state;
  velk_domain_internal *d = s->internal;
  stack_info *stack = new_stack(params.init_stack_wsize, false);
  if (stack == nullptr)
    fatal("velk_runtime_init: cannot allocate the managed stack of domain 0");
  reset_slot(s, stack);
  d->live = true;
  velk_num_domains_running.store(1, std::memory_order_release);
  velk_state = s;
  domain_lock_acquire(d);
  if (int err = start_backup_thread(d))
    fatal("velk_runtime_init: cannot start the backup thread of domain 0: %s", strerror(err));
  exceptions_init();
}

void velk_init_domain_self(int id) {
  if (slots == nullptr)
    fatal("velk_init_domain_self: the runtime is not initialized");
  if (id < 0 || static_cast<uintnat>(id) >= params.max_domains)
    fatal("velk_init_domain_self: no domain %d", id);
  check_thread_pointer("velk_init_domain_self");
  velk_state = &slots[id].state;
  record(VELK_EV_INIT_DOMAIN_SELF, static_cast<uintnat>(id));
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
  perturb(VELK_PP_SPAWN_SLOT);
  {
    Guard g(domains_mutex);
    for (uintnat i = 0; i < params.max_domains; ++i)
      if (!slots[i].internal.live) {
        d = &slots[i].internal;
        break;
      }
    if (d != nullptr) {
      reset_slot(d->state, stack);
      perturb_at(VELK_PP_SPAWN_RESET, d);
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
  perturb(VELK_PP_SPAWN_LIVE, static_cast<uintnat>(handle->id));
  // Both threads of the domain exist before the spawn returns: its backup thread first, which
  // waits for work, then the domain's own. If either cannot start, the slot is given back.
  int err = start_backup_thread(d);
  if (err == 0) {
    err = pthread_create(&handle->thread, nullptr, domain_thread_main, d);
    if (err != 0)
      stop_backup_thread(d);
  }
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

} // extern "C"

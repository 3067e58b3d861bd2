// SPDX-License-Identifier: MIT
// Domain 0, the only one: its lock, safepoints and interrupts, blocking sections, signals, fork,
// start-up and the loading of the threads library.
//
// The domain lock is a flag under a mutex, waited for on a condition variable. The thread that
// holds it knows so from its own thread-local holds_domain_lock, which only that thread writes,
// so the checks on every entry point read no shared word. There is no backup thread: an
// interrupt (velk_interrupt_self) waits for the next safepoint of the thread that runs managed
// code, and while every thread is outside managed code nobody serves it.
//
// Signals: the C handler records the signal (a flag per signal, a count of the recorded ones)
// and marks the domain's actions pending, with lock-free atomics only. The managed handler runs
// at a safepoint that is not an allocation's, on the thread that gets there.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

namespace minimal {

namespace {

velk_domain_internal the_internal;
velk_domain_state the_state;
std::atomic<bool> started{false};
__thread bool holds_domain_lock VELK_TLS_MODEL = false;

struct velk_params_s params = {1, 0, 256, 256};

// Per signal: recorded and not yet handled (0 -> 1 by the C handler, 1 -> 0 by the safepoint
// that runs its handler); `recorded_count` counts the 1s, so that a test is one load. Each
// exchange and count is acquire-release: a count seen non-zero comes after its flag's store.
std::atomic<int> recorded[NSIG];
std::atomic<int> recorded_count{0};
value handlers[NSIG]; // global roots once installed; the holder writes and reads them
bool handler_rooted[NSIG];

std::atomic<void *> library{nullptr};

void lock_acquire(velk_domain_internal *d) {
  pthread_mutex_lock(&d->lock_mutex);
  while (d->held)
    pthread_cond_wait(&d->lock_free, &d->lock_mutex);
  d->held = true;
  pthread_mutex_unlock(&d->lock_mutex);
  holds_domain_lock = true;
}

void lock_release(velk_domain_internal *d) {
  holds_domain_lock = false;
  pthread_mutex_lock(&d->lock_mutex);
  d->held = false;
  pthread_cond_signal(&d->lock_free);
  pthread_mutex_unlock(&d->lock_mutex);
}

void default_enter_blocking_section() {
  velk_release_domain_lock();
}

void default_leave_blocking_section() {
  velk_acquire_domain_lock();
}

void record_signal(int signo) {
  int saved_errno = errno;
  if (signo > 0 && signo < NSIG && recorded[signo].exchange(1, std::memory_order_acq_rel) == 0)
    recorded_count.fetch_add(1, std::memory_order_acq_rel);
  the_internal.action_pending.store(1, std::memory_order_release);
  errno = saved_errno;
}

void run_signal_handlers() {
  for (int signo = 1; signo < NSIG && signals_pending(); ++signo) {
    if (recorded[signo].exchange(0, std::memory_order_acq_rel) == 0)
      continue;
    recorded_count.fetch_sub(1, std::memory_order_acq_rel);
    value handler = handlers[signo];
    if (Is_block(handler))
      Closure_code_val(handler)(handler, Val_int(signo));
  }
}

void run_enter_hook(velk_domain_state *s) {
  velk_enter_blocking_section_hook();
  if (holds_domain_lock)
    fatal("velk_enter_blocking_section: the hook returned holding the lock of domain %d", s->id);
}

} // namespace

velk_domain_state *bound_domain(const char *who) {
  if (velk_in_event_callback != 0)
    fatal("%s: called from a callback of the threads library's events, which must not run "
          "managed code or allocate from the managed heap",
          who);
  velk_domain_state *s = velk_state;
  if (s == nullptr)
    fatal("%s: the calling thread is not bound to a domain", who);
  return s;
}

velk_domain_state *running_domain(const char *who) {
  velk_domain_state *s = bound_domain(who);
  if (!holds_domain_lock)
    fatal("%s: the calling thread does not hold the lock of domain %d", who, s->id);
  return s;
}

bool signals_pending() {
  return recorded_count.load(std::memory_order_acquire) > 0;
}

void allocation_safepoint(velk_domain_state *s) {
  velk_domain_internal *d = s->internal;
  if (d->interrupt_pending.exchange(0, std::memory_order_acq_rel) != 0) {
    void (*hook)(void) = velk_domain_external_interrupt_hook;
    if (hook != nullptr)
      hook();
  }
}

void safepoint(velk_domain_state *s) {
  allocation_safepoint(s);
  stress_collection(s);
  // A handler that raised left the signals after it recorded: they need no mark to run here.
  if (s->internal->action_pending.exchange(0, std::memory_order_acq_rel) != 0 || signals_pending())
    run_signal_handlers();
}

} // namespace minimal

using namespace minimal;

extern "C" {

__thread velk_domain_state *velk_state VELK_TLS_MODEL = nullptr;
__thread int velk_in_event_callback VELK_TLS_MODEL = 0;
const struct velk_params_s *velk_params = &minimal::params;
atomic_uintnat velk_num_domains_running{0};
int velk_debugger_in_use = 0;
struct channel *velk_all_opened_channels = nullptr;

std::atomic<scan_roots_hook> velk_scan_roots_hook{nullptr};
void (*velk_enter_blocking_section_hook)(void) = default_enter_blocking_section;
void (*velk_leave_blocking_section_hook)(void) = default_leave_blocking_section;
void (*velk_domain_external_interrupt_hook)(void) = nullptr;
void (*velk_domain_initialize_hook)(void) = nullptr;
void (*velk_domain_stop_hook)(void) = nullptr;
void (*velk_atfork_hook)(void) = nullptr;

void velk_runtime_init(const struct velk_runtime_config *config) {
  if (started.exchange(true))
    fatal("velk_runtime_init: the runtime is already initialized");
  if (config != nullptr) {
    if (config->max_domains > 1)
      fatal("velk_runtime_init: this host runs one domain, not %lu",
            static_cast<unsigned long>(config->max_domains));
    if (config->init_stack_wsize != 0)
      params.init_stack_wsize = params.max_stack_wsize = config->init_stack_wsize;
  }
  pthread_mutex_init(&the_internal.lock_mutex, nullptr);
  pthread_cond_init(&the_internal.lock_free, nullptr);
  the_state.id = 0;
  the_state.internal = &the_internal;
  the_state.backtrace_last_exn = Val_unit;
  the_state.current_stack = new_stack(params.init_stack_wsize);
  if (the_state.current_stack == nullptr)
    fatal("velk_runtime_init: cannot allocate the managed stack of domain 0");
  the_internal.main_memprof = {Memprof_magic, false};
  heap_init();
  // The library stores into it at every hand-over, through
  // velk_modify_generational_global_root, and never registers it: the host does.
  register_root(&the_state.backtrace_last_exn);
  velk_num_domains_running.store(1, std::memory_order_release);
  velk_state = &the_state;
  lock_acquire(&the_internal);
  errors_init();
}

void velk_init_domain_self(int id) {
  if (!started.load(std::memory_order_acquire))
    fatal("velk_init_domain_self: the runtime is not initialized");
  if (id != 0)
    fatal("velk_init_domain_self: no domain %d (this host runs domain 0 only)", id);
  velk_state = &the_state;
}

void velk_acquire_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_acquire_domain_lock");
  if (holds_domain_lock)
    fatal("velk_acquire_domain_lock: the calling thread already holds the lock of domain %d",
          s->id);
  lock_acquire(s->internal);
}

void velk_release_domain_lock(void) {
  velk_domain_state *s = bound_domain("velk_release_domain_lock");
  if (!holds_domain_lock)
    fatal("velk_release_domain_lock: the calling thread does not hold the lock of domain %d",
          s->id);
  lock_release(s->internal);
}

void velk_reset_domain_lock(void) {
  velk_domain_internal *d = bound_domain("velk_reset_domain_lock")->internal;
  // In a forked child: the threads that held or waited for the lock in the parent are gone.
  pthread_mutex_init(&d->lock_mutex, nullptr);
  pthread_cond_init(&d->lock_free, nullptr);
  d->held = false;
  holds_domain_lock = false;
}

// No backup thread: the domain is never marked as outside managed code.
int velk_bt_is_in_blocking_section(void) {
  return 0;
}
void velk_bt_enter_velk(void) {}
void velk_bt_exit_velk(void) {}
int velk_bt_is_self(void) {
  return 0;
}

void velk_interrupt_self(void) {
  // Release: pairs with the acquire-release exchange of the next safepoint.
  bound_domain("velk_interrupt_self")
      ->internal->interrupt_pending.store(1, std::memory_order_release);
}

velk_domain_handle *velk_domain_spawn(value closure) {
  (void)closure;
  running_domain("velk_domain_spawn");
  velk_failwith("Domain.spawn: the maximum number of domains is running");
}

void velk_domain_join(velk_domain_handle *handle) {
  (void)handle;
  fatal("velk_domain_join: this host spawns no domains");
}

int velk_domain_handle_id(const velk_domain_handle *handle) {
  (void)handle;
  fatal("velk_domain_handle_id: this host spawns no domains");
}

void velk_poll(void) {
  safepoint(running_domain("velk_poll"));
}

void velk_process_pending_actions(void) {
  safepoint(running_domain("velk_process_pending_actions"));
}

int velk_check_pending_signals(void) {
  return signals_pending() ? 1 : 0;
}

void velk_set_action_pending(velk_domain_state *dom) {
  dom->internal->action_pending.store(1, std::memory_order_release);
}

void velk_install_signal_handler(int signo, value handler) {
  running_domain("velk_install_signal_handler");
  if (signo <= 0 || signo >= NSIG)
    velk_failwith("velk_install_signal_handler: no such signal");
  // Unit restores the default action; every other value must be a closure, as the reference says.
  bool restores_default = handler == Val_unit;
  if (!restores_default && !(Is_block(handler) && Tag_val(handler) == Closure_tag))
    velk_failwith("velk_install_signal_handler: the handler is not a closure");
  if (!handler_rooted[signo]) {
    handlers[signo] = Val_unit;
    register_root(&handlers[signo]);
    handler_rooted[signo] = true;
  }
  handlers[signo] = handler;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = restores_default ? SIG_DFL : record_signal;
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(signo, &sa, nullptr);
}

void velk_enter_blocking_section(void) {
  velk_domain_state *s = running_domain("velk_enter_blocking_section");
  safepoint(s);
  run_enter_hook(s);
}

void velk_enter_blocking_section_no_pending(void) {
  run_enter_hook(running_domain("velk_enter_blocking_section_no_pending"));
}

void velk_leave_blocking_section(void) {
  int saved_errno = errno;
  velk_domain_state *s = bound_domain("velk_leave_blocking_section");
  velk_leave_blocking_section_hook();
  if (!holds_domain_lock)
    fatal("velk_leave_blocking_section: the hook returned without the lock of domain %d", s->id);
  // Signals recorded meanwhile are handled at this thread's next safepoint.
  if (signals_pending())
    s->internal->action_pending.store(1, std::memory_order_release);
  errno = saved_errno;
}

pid_t velk_fork(void) {
  running_domain("velk_fork");
  // One domain: nothing else runs managed code. The in-flight list is the only lock of the host
  // that a thread may hold without the domain lock.
  lock_inflight();
  pid_t pid = fork();
  unlock_inflight();
  if (pid == 0 && velk_atfork_hook != nullptr)
    velk_atfork_hook();
  return pid;
}

void velk_plat_mutex_reinit(velk_plat_mutex *m) {
  pthread_mutex_init(m, nullptr);
}

void velk_load_threads_library(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr)
    fatal("velk_load_threads_library: cannot load %s: %s", path, dlerror());
  library.store(handle, std::memory_order_release);
}

void *velk_find_library_symbol(const char *name) {
  void *handle = library.load(std::memory_order_acquire);
  return handle == nullptr ? nullptr : dlsym(handle, name);
}

velk_primitive velk_find_primitive(const char *name) {
  return reinterpret_cast<velk_primitive>(velk_find_library_symbol(name));
}

} // extern "C"

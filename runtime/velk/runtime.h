/* SPDX-License-Identifier: MIT */
/* The velk runtime's interface: what a threads library (and native code) may use.
 *
 * Everything here has C linkage and is exported from the runtime's shared
 * library. A threads library is built against this header only; its
 * references to these names stay undefined in its object and are resolved by
 * the host process that loads it.
 *
 * Raises: an operation documented as raising unwinds as a C++ exception of the
 * runtime's own type up to the innermost velk_callback_exn (or other runtime
 * handler), which puts `local_roots` back to the value it had there. Native
 * code between the raise and the handler may `catch (...)` to undo its own
 * work, and then rethrows; it must not swallow a raise and go on running
 * managed code, except where it leaves the runtime for good.
 */
#ifndef VELK_RUNTIME_H
#define VELK_RUNTIME_H

#include <pthread.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <atomic>
#else
#include <stdatomic.h>
#endif

#include "values.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Thread context types ------------------------------------------------------------ */

/* A chain of local roots: each block names `ntables` tables of `nitems` value words. */
struct velk__roots_block {
  struct velk__roots_block *next;
  intnat ntables;
  intnat nitems;
  value *tables[5];
};

/* A managed stack: the values between `sp` and `base` are live; it grows down from `base`. */
struct stack_info {
  value *sp;
  value *base;
  value *limit;
  uintnat wsize;
  uintnat magic; /* VELK_STACK_MAGIC while the stack is alive */
};
#define VELK_STACK_MAGIC ((uintnat)0x5354414b5354414bULL)

/* One link of the chain of native callbacks in progress (velk_callback_exn). */
struct c_stack_link {
  struct c_stack_link *prev;
  struct stack_info *stack; /* the managed stack that was current when the callback began */
};

/* One recorded raise point of the backtrace. */
typedef struct {
  const char *where;
} backtrace_slot;

/* The context of a raise from native code into managed code: the handler a raise goes to. */
struct velk_exception_context {
  struct velk_exception_context *prev;
  struct velk__roots_block *local_roots;
};

typedef struct memprof_thread_s *memprof_thread_t;

/* ---- Domain state ------------------------------------------------------------------- */

struct velk_domain_internal;

typedef struct velk_domain_state {
  int id;

  /* The execution context of the thread that runs managed code in the domain. */
  struct stack_info *current_stack;
  struct c_stack_link *c_stack;
  value *gc_regs;         /* the register area in use, or null */
  value *gc_regs_buckets; /* the register area's storage, or null */
  void *exn_handler;      /* innermost active handler (struct velk_exception_context *) */
  struct velk__roots_block *local_roots;
  intnat backtrace_pos;
  backtrace_slot *backtrace_buffer;
  value backtrace_last_exn; /* written through velk_modify_generational_global_root */
  intnat trap_sp_off;       /* depth of the managed stack at the innermost handler */
  intnat trap_barrier_off;  /* depth of the managed stack at the innermost callback */
  struct velk_exception_context *external_raise;

  atomic_uintnat requested_external_interrupt;
  int backtrace_active;

  struct velk_domain_internal *internal; /* the runtime's own, never touched by libraries */
} velk_domain_state;

/* The thread-locals of the runtime use the initial-exec model: the runtime is linked by the
 * program, so they live in the initial TLS block, and code anywhere in the process (a threads
 * library loaded with dlopen included) reads them with one load from the thread pointer
 * instead of a call of __tls_get_addr. What this asks of a host: docs/embedding.md, "Thread-local
 * access". */
#define VELK_TLS_MODEL __attribute__((tls_model("initial-exec")))

/* The calling OS thread's domain; null for a thread bound to none. */
extern __thread velk_domain_state *velk_state VELK_TLS_MODEL;

/* Non-zero while the calling OS thread runs a callback of the threads library's events
 * (<velk/events.h>), where managed code and the managed heap are forbidden. The library sets it
 * around each callback; a runtime may check it at the entries of its managed interface (the
 * reference runtime does in its testing build and in builds with assertions on). */
extern __thread int velk_in_event_callback VELK_TLS_MODEL;

#define VELK_GC_REGS 4 /* words in a register area */
#define VELK_BACKTRACE_SIZE 64

/* ---- Parameters and domains ---------------------------------------------------------- */

struct velk_params_s {
  uintnat max_domains;      /* domain slots; ids lie in [0, max_domains) */
  uintnat heap_wsize;       /* words in one semispace of the heap before it grows */
  uintnat init_stack_wsize; /* words of a new thread's managed stack */
  uintnat max_stack_wsize;  /* words a managed stack may grow to when a push needs room */
};
extern const struct velk_params_s *velk_params;

/* Number of domains running (domain 0 included); changed under the runtime's domain mutex. */
extern atomic_uintnat velk_num_domains_running;

/* Non-zero when a debugger drives the program (settable by tests). */
extern int velk_debugger_in_use;

/* True when the calling domain is the only one running. */
static inline int velk_domain_alone(void) {
#ifdef __cplusplus
  return velk_num_domains_running.load(std::memory_order_acquire) == 1;
#else
  return atomic_load_explicit(&velk_num_domains_running, memory_order_acquire) == 1;
#endif
}

/* Binds the calling OS thread's velk_state to domain `id`; takes no lock. */
void velk_init_domain_self(int id);

/* Waits until the calling thread holds the domain lock of velk_state's domain. */
void velk_acquire_domain_lock(void);
/* Gives that domain lock up. */
void velk_release_domain_lock(void);
/* Makes the domain lock of velk_state's domain usable again, free, in a forked child. */
void velk_reset_domain_lock(void);

/* Non-zero while the domain is marked as outside managed code (its backup thread serves it). */
int velk_bt_is_in_blocking_section(void);
/* Marks the domain as returning to managed code; call before taking the domain lock. */
void velk_bt_enter_velk(void);
/* Marks the domain as leaving managed code; its backup thread then serves its requests. */
void velk_bt_exit_velk(void);
/* Non-zero on the backup thread of a domain. */
int velk_bt_is_self(void);

/* Asks velk_state's domain to handle an external interrupt: at its next safepoint, or on its
 * backup thread while it is outside managed code, the runtime calls
 * velk_domain_external_interrupt_hook. Callable from any thread bound to the domain. */
void velk_interrupt_self(void);

/* A handle of a spawned domain, freed by velk_domain_join. */
typedef struct velk_domain_handle velk_domain_handle;
/* Starts a domain running `closure` (applied to unit) on a new OS thread; raises on failure.
 * The domain's thread runs velk_domain_initialize_hook, then the closure, then
 * velk_domain_stop_hook; a domain whose initialize hook raised runs neither of the others. */
velk_domain_handle *velk_domain_spawn(value closure);
/* Waits (in a blocking section) until the domain has ended and frees the handle. Then raises
 * what ended the domain, if anything did: the first exception raised by its initialize hook,
 * its closure or its stop hook. */
void velk_domain_join(velk_domain_handle *handle);
/* The id the spawned domain got. */
int velk_domain_handle_id(const velk_domain_handle *handle);

/* ---- Safepoints, blocking sections, signals -------------------------------------------- */

/* A safepoint: joins a pending collection, runs pending interrupts and signal handlers (the only
 * kind of safepoint besides velk_process_pending_actions and the start of a blocking section
 * where signal handlers run). */
void velk_poll(void);

/* Runs pending actions, then the enter hook: on return the caller must not touch managed
 * values or velk_state until velk_leave_blocking_section returns. */
void velk_enter_blocking_section(void);
/* The enter hook only. */
void velk_enter_blocking_section_no_pending(void);
/* The leave hook. */
void velk_leave_blocking_section(void);

/* Non-zero when a signal has been recorded and its handler has not run yet. */
int velk_check_pending_signals(void);
/* Records in `dom` that actions are pending: its next safepoint runs them. */
void velk_set_action_pending(velk_domain_state *dom);
/* Runs pending actions (signal handlers, interrupts) now. May raise. */
void velk_process_pending_actions(void);
/* Installs a managed handler (closure applied to the signal number) for `signo`; unit restores
 * the signal's default action, and any other value that is not a closure raises Failure. */
void velk_install_signal_handler(int signo, value handler);

/* ---- Hooks (null or the runtime's default until a library installs its own) -------------- */

typedef void (*scanning_action)(void *fdata, value v, value *p);
typedef int scanning_action_flags;
typedef void (*scan_roots_hook)(scanning_action action, scanning_action_flags flags, void *fdata,
                                velk_domain_state *domain_state);

#ifdef __cplusplus
extern std::atomic<scan_roots_hook> velk_scan_roots_hook;
#else
extern _Atomic(scan_roots_hook) velk_scan_roots_hook;
#endif
extern void (*velk_enter_blocking_section_hook)(void);
extern void (*velk_leave_blocking_section_hook)(void);
extern void (*velk_domain_external_interrupt_hook)(void);
extern void (*velk_domain_initialize_hook)(void);
extern void (*velk_domain_stop_hook)(void);
extern void (*velk_atfork_hook)(void);

/* ---- Memory --------------------------------------------------------------------------- */

void *velk_stat_alloc(size_t size);                      /* raises out-of-memory */
void *velk_stat_alloc_noexc(size_t size);                /* null on failure */
void *velk_stat_calloc_noexc(size_t count, size_t size); /* zeroed; null on failure */
void velk_stat_free(void *p);                            /* accepts null */

/* Managed allocation; every one is a safepoint for collections and interrupts, and may collect.
 * No signal handler runs in one (they wait for velk_poll or a blocking section): all raise
 * out-of-memory, and nothing else. */
value velk_alloc(uintnat wosize, unsigned tag); /* fields are the unit value */
value velk_alloc_3(unsigned tag, value a, value b, value c);
value velk_alloc_custom(const struct custom_operations *ops, uintnat size, uintnat mem,
                        uintnat max);
value velk_copy_string(const char *s);
uintnat velk_string_length(value s);
value velk_alloc_closure(velk_closure_code code, uintnat env_size); /* env fields are unit */

/* Stores into a field of a block (the write barrier). */
void velk_modify(value *fp, value v);

void velk_register_generational_global_root(value *root);
void velk_remove_generational_global_root(value *root);
void velk_modify_generational_global_root(value *root, value v);

/* Structural comparison: -1, 0 or 1; custom blocks through their `compare`. */
int velk_compare(value v1, value v2);

/* Applies `closure` to `arg` under a handler: its result, or an exception result. */
value velk_callback_exn(value closure, value arg);

/* Collects the whole heap now, stopping every other domain. */
void velk_gc_collect(void);

/* ---- Stacks, registers, backtraces, signal stacks, memory profiler ---------------------- */

uintnat velk_get_init_stack_wsize(void);
struct stack_info *velk_alloc_main_stack(uintnat wsize); /* null on failure */
void velk_free_stack(struct stack_info *stack);

/* Applies `action` to every root of one thread context: its local roots, the live values of
 * its stack and its register area (each may be null). */
void velk_do_local_roots(scanning_action action, scanning_action_flags flags, void *fdata,
                         struct velk__roots_block *local_roots, struct stack_info *stack,
                         value *gc_regs);

void *velk_init_signal_stack(void); /* installs an alternate signal stack for the caller */
void velk_free_signal_stack(void *signal_stack);
void velk_free_backtrace_buffer(backtrace_slot *buffer); /* accepts null */
void velk_free_gc_regs_buckets(value *buckets);          /* accepts null */

memprof_thread_t velk_memprof_new_thread(velk_domain_state *domain); /* null on failure */
memprof_thread_t velk_memprof_main_thread(velk_domain_state *domain);
void velk_memprof_enter_thread(memprof_thread_t thread);
void velk_memprof_delete_thread(memprof_thread_t thread);
/* The state the calling domain entered last (its own at its start), or null once that state
 * has been deleted. */
memprof_thread_t velk_memprof_current(void);
/* The words of managed memory allocated while `thread` was the entered state. */
uintnat velk_memprof_allocated_words(memprof_thread_t thread);

/* ---- Managed code's own state (what a program keeps in the switched fields) ---------- */

/* The managed stack of velk_state: push, pop, depth and the i-th value from the top. */
void velk_stack_push(value v);
value velk_stack_pop(void);
uintnat velk_stack_depth(void);
value velk_stack_peek(uintnat i);
/* The register area of velk_state (VELK_GC_REGS words, made on first use). */
void velk_reg_set(unsigned i, value v);
value velk_reg_get(unsigned i);
/* Number of active handlers in the chain headed by velk_state->exn_handler. */
uintnat velk_handler_depth(void);
/* Number of callbacks in progress in the chain headed by velk_state->c_stack. */
uintnat velk_callback_depth(void);

/* ---- Errors and exceptions ------------------------------------------------------------- */

void velk_raise(value exn) __attribute__((noreturn));
/* Raises `exn`, recording `where` in the backtrace when backtraces are active. */
void velk_raise_at(value exn, const char *where) __attribute__((noreturn));
/* Turns backtrace recording of the calling domain on or off. */
void velk_record_backtrace(int active);
void velk_failwith(const char *msg) __attribute__((noreturn)); /* Failure(msg) */
void velk_raise_out_of_memory(void) __attribute__((noreturn)); /* Out_of_memory */
/* Returns when code is 0; raises Out_of_memory for ENOMEM, else Sys_error("text: error"). */
void velk_check_error(int code, const char *text);
void velk_fatal_error(const char *msg) __attribute__((noreturn)); /* stderr, then abort */

value velk_make_exception(const char *name, value arg);
/* "Name" or "Name(\"arg\")": text from velk_stat_alloc that the caller frees with velk_stat_free.
 */
char *velk_format_exception(value exn);
/* Prints the calling domain's exception backtrace on stderr. */
void velk_print_exception_backtrace(void);

int velk_runtime_warnings_active(void);
void velk_set_runtime_warnings(int active);
/* The text of error `errnum` in `buf` (size `buflen`), or a static text; returns the text. */
char *velk_strerror(int errnum, char *buf, size_t buflen);

/* ---- Channels and fork ------------------------------------------------------------------- */

typedef pthread_mutex_t velk_plat_mutex;
void velk_plat_mutex_reinit(velk_plat_mutex *m);

struct channel {
  velk_plat_mutex mutex; /* held around each buffered write */
  struct channel *next;
  int fd;
  size_t buffered;
  char buffer[4096];
};
extern struct channel *velk_all_opened_channels;

struct channel *velk_open_channel(int fd);
void velk_channel_write(struct channel *ch, const char *bytes, size_t len);
void velk_channel_flush(struct channel *ch);
void velk_close_channel(struct channel *ch); /* flushes, unlinks and frees; the fd stays open */

/* Forks the process. Fails with Failure while other domains run; in the child it calls
 * velk_atfork_hook. Returns fork's result. */
pid_t velk_fork(void);

/* ---- Start-up and loading ------------------------------------------------------------ */

struct velk_runtime_config {
  uintnat max_domains;      /* 0: default (16) */
  uintnat heap_wsize;       /* 0: default */
  uintnat init_stack_wsize; /* 0: default (16) */
  uintnat max_stack_wsize;  /* 0: default (1M) */
};
/* Makes the calling OS thread domain 0, running managed code with its domain lock held.
 * Once per process. */
void velk_runtime_init(const struct velk_runtime_config *config);

/* The primitives of a threads library loaded with velk_load_threads_library. */
typedef value (*velk_primitive)(value);
/* dlopen of the shared object at `path` (global scope); fatal if it cannot be loaded. */
void velk_load_threads_library(const char *path);
/* A primitive or other symbol of the loaded library by name; null if it has none. */
void *velk_find_library_symbol(const char *name);
velk_primitive velk_find_primitive(const char *name);

/* ---- Version --------------------------------------------------------------------------- */

/* The version of the runtime the program runs with, which may be a later release of the same
 * major version than the <velk/version.h> it was built against: as one number,
 * 10000 * major + 100 * minor + patch (VELK_VERSION's form), and as text, "MAJOR.MINOR.PATCH"
 * (VELK_VERSION_STRING's). Callable from any thread at any time, before velk_runtime_init too. */
unsigned long velk_version(void);
const char *velk_version_string(void);

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: MIT */
/* The reference runtime's test support: a recorder of boundary calls, fault injection,
 * and counters of what is alive. Off, each costs one relaxed load at its call site. */
#ifndef VELK_TESTING_H
#define VELK_TESTING_H

#include "runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Recorder -------------------------------------------------------------------------- */

enum velk_event_kind {
  VELK_EV_ACQUIRE_DOMAIN_LOCK, /* returned holding it */
  VELK_EV_RELEASE_DOMAIN_LOCK,
  VELK_EV_RESET_DOMAIN_LOCK,
  VELK_EV_BT_IS_IN_BLOCKING_SECTION, /* arg: the answer */
  VELK_EV_BT_ENTER_VELK,
  VELK_EV_BT_EXIT_VELK,
  VELK_EV_BT_IS_SELF,       /* arg: the answer */
  VELK_EV_INIT_DOMAIN_SELF, /* arg: domain id */
  VELK_EV_INTERRUPT_SELF,
  VELK_EV_EXTERNAL_INTERRUPT_HOOK,         /* the runtime is about to run the hook; arg: 1 on bt */
  VELK_EV_ENTER_BLOCKING_SECTION,          /* before the hook */
  VELK_EV_LEAVE_BLOCKING_SECTION,          /* after the hook returned */
  VELK_EV_MEMPROF_ENTER_THREAD,            /* arg: the memprof_thread_t */
  VELK_EV_MODIFY_GENERATIONAL_GLOBAL_ROOT, /* arg: the root's address */
  VELK_EV_DO_LOCAL_ROOTS,                  /* arg: the stack */
  VELK_EV_CHECK_PENDING_SIGNALS,           /* arg: the answer */
  VELK_EV_SET_ACTION_PENDING,              /* arg: the domain state */
  VELK_EV_PROCESS_PENDING_ACTIONS,
  VELK_EV_INIT_SIGNAL_STACK, /* arg: the signal stack */
  VELK_EV_FREE_SIGNAL_STACK, /* arg: the signal stack */
  VELK_EV_GC_START,          /* arg: collection number */
  VELK_EV_GC_END,
  VELK_EV_SCAN_ROOTS_HOOK, /* arg: the scanned domain's id */
  VELK_EV_USER,            /* velk_record_user_event */
  VELK_EV_KIND_COUNT
};

struct velk_event {
  enum velk_event_kind kind;
  int thread; /* the recorder's number of the OS thread (velk_recorder_thread_number) */
  int domain; /* velk_state->id of that thread, -1 if unbound */
  uintnat arg;
  uint64_t time_ns; /* CLOCK_MONOTONIC */
};

/* Starts recording (clearing what was recorded) / stops. Events are kept in order. */
void velk_recorder_start(void);
void velk_recorder_stop(void);
/* Copies up to `max` events from index `from` on into `out`; returns how many. */
size_t velk_recorder_events(size_t from, struct velk_event *out, size_t max);
size_t velk_recorder_count(void);
/* Waits until an event of `kind` from `thread` (-1: any) has been recorded at index >= `from`;
 * returns its index, or (size_t)-1 after `timeout_ms`. */
size_t velk_recorder_wait_for(size_t from, enum velk_event_kind kind, int thread, int timeout_ms);
/* The calling OS thread's number in the recorder (small, stable for the thread's life). */
int velk_recorder_thread_number(void);
void velk_record_user_event(uintnat arg);
const char *velk_event_kind_name(enum velk_event_kind kind);
/* Called, if set, for every event recorded while recording is on (under the recorder's lock). */
void velk_recorder_set_listener(void (*listener)(const struct velk_event *ev, void *data),
                                void *data);

/* ---- Fault injection -------------------------------------------------------------------- */

enum velk_fault_point {
  VELK_FAULT_STAT_ALLOC,
  VELK_FAULT_STAT_ALLOC_NOEXC,
  VELK_FAULT_STAT_CALLOC_NOEXC,
  VELK_FAULT_ALLOC_MAIN_STACK,
  VELK_FAULT_MEMPROF_NEW_THREAD,
  VELK_FAULT_ALLOC,             /* a managed allocation raises Out_of_memory */
  VELK_FAULT_INIT_SIGNAL_STACK, /* velk_init_signal_stack returns null */
  /* The first slot of a mapping made for signal stacks gets no handle (the runtime's own
   * small block): velk_init_signal_stack, when it needs a new mapping, returns null. */
  VELK_FAULT_SIGNAL_STACK_HANDLE,
  VELK_FAULT_POINT_COUNT
};
/* Makes the `skip`+1-th next call at `point` fail (and `count` - 1 more after it). */
void velk_fault_arm(enum velk_fault_point point, unsigned skip, unsigned count);
void velk_fault_disarm_all(void);
/* Calls at `point` that failed because they were armed. */
unsigned velk_fault_hits(enum velk_fault_point point);

/* ---- Counters of live resources ------------------------------------------------------------ */

struct velk_live_counts {
  intnat stat_blocks;     /* velk_stat_alloc* blocks not freed */
  intnat stacks;          /* velk_alloc_main_stack stacks not freed */
  intnat signal_stacks;   /* velk_init_signal_stack stacks not freed */
  intnat memprof_threads; /* velk_memprof_new_thread states not deleted */
  /* Slots mapped for signal stacks, given out or kept for the next thread (never unmapped
   * once they have a handle). */
  intnat signal_stack_slots;
};
void velk_live_counts(struct velk_live_counts *out);

struct velk_gc_stats {
  uintnat collections;
  uintnat words_copied_last;
  uintnat finalizers_run;
  uintnat heap_wsize;
};
void velk_gc_stats(struct velk_gc_stats *out);
/* Non-zero when `v` is an immediate or points at a live block of the current heap. */
int velk_is_valid_value(value v);

/* Non-zero when the calling thread holds the domain lock of its domain (velk_state's). */
int velk_domain_lock_held_by_self(void);
/* Non-zero when the calling thread holds the domain lock of domain `id` (the collector holds
 * several). */
int velk_domain_lock_held_by_self_in(int id);
/* The flags of domain `id`'s word as they are now (a relaxed load; 0 for no such domain). */
enum {
  VELK_DOMAIN_OUTSIDE = 1,   /* marked outside managed code */
  VELK_DOMAIN_SLEEPER = 2,   /* a thread may sleep waiting for its lock */
  VELK_DOMAIN_INTERRUPT = 4, /* an interrupt is pending */
  VELK_DOMAIN_ACTION = 8     /* actions are pending */
};
uintnat velk_domain_flags(int id);

/* ---- Perturbed scheduler ---------------------------------------------------------------------
 * Every synchronisation point of the runtime (libvelkrt_testing only) and of a perturbed build of
 * the threads library calls velk_perturb with the point's name. While the schedule is on, each
 * call makes a seeded choice: go on, yield, or pause. Per epoch a few points are "hot": they pause
 * often and long (up to about a millisecond), so that the windows they open are met; every other
 * point yields rarely. While nothing is on, a point costs one relaxed load. A point never takes a
 * lock and never synchronises: its state is the calling thread's own (a generator seeded from the
 * run's seed and the thread's number) and relaxed atomics.
 *
 * The points, each with its name; the runtime's first, then the library's. */
#define VELK_PERTURB_POINTS(X)                                                                     \
  X(DL_TAKE, "domain lock: take")                                                                  \
  X(DL_LOOK, "domain lock: slow take looks at the word")                                           \
  X(DL_MARK_SLEEPER, "domain lock: mark a sleeper")                                                \
  X(DL_SLEEP, "domain lock: sleep on the word")                                                    \
  X(DL_WOKEN, "domain lock: woken")                                                                \
  X(DL_GIVE_UP, "domain lock: conditional take gives up")                                          \
  X(DL_RELEASE, "domain lock: give back")                                                          \
  X(DL_WAKE, "domain lock: wake a sleeper")                                                        \
  X(DL_RESET, "domain lock: reset in a forked child")                                              \
  X(BT_LOOK, "backup thread: looks for work (bt_mutex held)")                                      \
  X(BT_SLEEP, "backup thread: waits for work (bt_mutex held)")                                     \
  X(BT_WOKEN, "backup thread: woken")                                                              \
  X(BT_TAKE, "backup thread: takes the domain lock")                                               \
  X(BT_SERVE, "backup thread: serves a request (lock held)")                                       \
  X(BT_SERVED, "backup thread: gives the lock back")                                               \
  X(BT_WAKE, "backup thread: woken by a request or an exit")                                       \
  X(BT_EXIT, "mark outside managed code")                                                          \
  X(BT_ENTER, "mark back in managed code")                                                         \
  X(BT_IS_IN_BLOCKING, "look at the outside mark")                                                 \
  X(BT_STOP, "backup thread: stopped, joined")                                                     \
  X(INTERRUPT_REQUEST, "interrupt request")                                                        \
  X(SP_GC_LOOK, "safepoint: looks for a pending collection")                                       \
  X(SP_JOIN_GC, "safepoint: lock given to the collector")                                          \
  X(SP_GC_WAIT, "safepoint: waits for the collection's end (gc_state_mutex held)")                 \
  X(SP_GC_WOKEN, "safepoint: woken in its wait for the collection's end")                          \
  X(SP_JOINED_GC, "safepoint: collection over, takes the lock back")                               \
  X(SP_INTERRUPT, "safepoint: looks for an interrupt")                                             \
  X(SP_INTERRUPT_TAKEN, "safepoint: takes the interrupt request")                                  \
  X(SP_ACTION, "safepoint: looks for pending actions")                                             \
  X(ENTER_BLOCKING, "blocking section: enter")                                                     \
  X(LEAVE_BLOCKING, "blocking section: leave")                                                     \
  X(SET_ACTION_PENDING, "actions marked pending")                                                  \
  X(GC_BEGIN, "collector: gives its own lock up")                                                  \
  X(GC_PENDING, "collector: collection marked pending")                                            \
  X(GC_SNAPSHOT, "collector: live domains listed")                                                 \
  X(GC_TAKE, "collector: takes a domain lock")                                                     \
  X(GC_TOOK, "collector: holds a domain lock")                                                     \
  X(GC_COPY, "collector: copies")                                                                  \
  X(GC_DONE, "collector: clears the pending mark")                                                 \
  X(GC_GIVE_BACK, "collector: gives a domain lock back")                                           \
  X(GC_END, "collector: done")                                                                     \
  X(DOM_START, "domain: its thread takes its lock")                                                \
  X(DOM_STOP, "domain: stop hook")                                                                 \
  X(DOM_LAST_RELEASE, "domain: last give-back of its lock")                                        \
  X(DOM_RELEASED, "domain: lock given back, backup thread to stop")                                \
  X(DOM_UNLIVE, "domain: slot to be marked not live")                                              \
  X(DOM_ENDED, "domain: slot not live")                                                            \
  X(SPAWN_SLOT, "spawn: looks for a free slot")                                                    \
  X(SPAWN_RESET, "spawn: slot reset (domains_mutex held)")                                         \
  X(SPAWN_LIVE, "spawn: slot live, threads to start")                                              \
  X(FORK, "fork: takes the runtime's locks")                                                       \
  X(FORK_CHILD, "fork: in the child")                                                              \
  X(SIGNAL_HANDLERS, "signal handlers to run")                                                     \
  X(CHANNEL_FLUSH, "channel: writes its buffer out (its mutex held, outside managed code)")        \
  X(ML_ACQUIRE, "master lock: acquire takes the mutex")                                            \
  X(ML_COUNT, "master lock: a waiter counts itself")                                               \
  X(ML_WAIT, "master lock: waits on is_free")                                                      \
  X(ML_WOKEN, "master lock: woken")                                                                \
  X(ML_BUSY, "master lock: busy set")                                                              \
  X(ML_HELD, "master lock: held with the domain lock")                                             \
  X(ML_RELEASE, "master lock: release takes the mutex")                                            \
  X(ML_RELEASING, "master lock: busy to clear")                                                    \
  X(ML_SIGNAL, "master lock: signals is_free")                                                     \
  X(ML_RELEASED, "master lock: released")                                                          \
  X(ML_INIT, "master lock: made held")                                                             \
  X(ML_BT_ACQUIRE, "master lock: domain lock to take")                                             \
  X(ML_BT_RELEASE, "master lock: domain lock to give back")                                        \
  X(YIELD_LOCK, "yield: takes the mutex")                                                          \
  X(YIELD_TEST, "yield: tests waiters under the mutex")                                            \
  X(YIELD_HANDING, "yield: busy to clear")                                                         \
  X(YIELD_SIGNAL, "yield: signals is_free")                                                        \
  X(YIELD_RELEASE_DL, "yield: gives the domain lock back")                                         \
  X(YIELD_WAIT, "yield: waits on is_free")                                                         \
  X(YIELD_WOKEN, "yield: woken")                                                                   \
  X(YIELD_HELD, "yield: held again with the domain lock")                                          \
  X(YIELD_RETAKEN, "observed yield: held again, having waited uncounted while away")               \
  X(EV_TRIGGER, "event: trigger takes the mutex")                                                  \
  X(EV_BROADCAST, "event: broadcast")                                                              \
  X(EV_WAIT, "event: wait takes the mutex")                                                        \
  X(EV_SLEEP, "event: waits on the condition")                                                     \
  X(EV_WOKEN, "event: woken")                                                                      \
  X(INT_HOOK, "interrupt hook: takes the request")                                                 \
  X(YIELD_FAST, "yield: unlocked test of waiters")                                                 \
  X(YIELD_RESTORED, "yield: state restored")                                                       \
  X(ENTER_HOOK, "enter hook: state saved")                                                         \
  X(LEAVE_HOOK, "leave hook: master lock to take")                                                 \
  X(LEAVE_RESTORED, "leave hook: state restored")                                                  \
  X(TICK_LOOK, "tick: looks at its stop word")                                                     \
  X(TICK_REQUEST, "tick: requests an interrupt")                                                   \
  X(TICK_REQUESTED, "tick: request made")                                                          \
  X(TICK_END, "tick: thread ends")                                                                 \
  X(TICK_CREATE, "tick: thread to start")                                                          \
  X(TICK_STOP, "tick: stop stored")                                                                \
  X(TICK_JOIN, "tick: thread to join")                                                             \
  X(TICK_JOINED, "tick: thread joined")                                                            \
  X(THREAD_START, "thread start: master lock to take")                                             \
  X(THREAD_STARTED, "thread start: active")                                                        \
  X(THREAD_NEW, "thread creation: OS thread to start")                                             \
  X(THREAD_JOIN, "join: waits")                                                                    \
  X(END_BEGIN, "thread end: begins")                                                               \
  X(END_TERMINATE, "thread end: status to trigger")                                                \
  X(END_UNLINK, "thread end: record to unlink")                                                    \
  X(END_RELEASE, "thread end: master lock to release")                                             \
  X(END_DONE, "thread end: done")                                                                  \
  X(DOMAIN_INIT, "domain start: library's hook")                                                   \
  X(REG_BEGIN, "registration: begins")                                                             \
  X(REG_ACQUIRE, "registration: master lock to take")                                              \
  X(REG_LINKED, "registration: record linked and active")                                          \
  X(REG_DESCRIPTOR, "registration: descriptor to make")                                            \
  X(REG_DONE, "registration: enters its blocking section")                                         \
  X(UNREG_BEGIN, "unregistration: begins")                                                         \
  X(UNREG_DETACH, "unregistration: detaches")                                                      \
  X(STOP_JOIN, "domain stop: joins a thread")                                                      \
  X(STOP_TERMINATE, "domain stop: own status to trigger")                                          \
  X(STOP_RESET, "domain stop: active thread to clear")                                             \
  X(STOP_FREE, "domain stop: own record to free")                                                  \
  X(FORK_REINIT, "fork child: library state to rebuild")                                           \
  X(FORK_REINIT_LOCKS, "fork child: locks to rebuild")

enum velk_perturb_point {
#define VELK_PERTURB_ENUM(name, text) VELK_PP_##name,
  VELK_PERTURB_POINTS(VELK_PERTURB_ENUM)
#undef VELK_PERTURB_ENUM
      VELK_PP_COUNT
};

/* A point of the schedule. `arg` tells the observer more (a domain id where the name says so),
 * and is 0 elsewhere. Called by the runtime's own points and by a perturbed threads library. */
void velk_perturb(enum velk_perturb_point point, uintnat arg);
const char *velk_perturb_point_name(enum velk_perturb_point point);
/* Turns the schedule on with `seed` (epoch 0, no hot point) / off. */
void velk_perturb_start(uint64_t seed);
void velk_perturb_stop(void);
/* Begins an epoch: draws its hot points from the seed and `epoch` alone, 1 to 3 of them, each
 * among the `n` `candidates` with probability 3/4 (when n > 0), else among all points. */
void velk_perturb_epoch(uint64_t epoch, const enum velk_perturb_point *candidates, size_t n);
/* The current epoch's hot points into `out` (up to `max`); returns how many. */
size_t velk_perturb_hot_points(enum velk_perturb_point *out, size_t max);
/* Called at every point while set, whether the schedule is on or not, in the thread that passes
 * the point, before the schedule's choice; it must not take locks that the point's caller may
 * hold. Null removes it. */
typedef void (*velk_perturb_observer)(enum velk_perturb_point point, uintnat arg, void *data);
void velk_perturb_set_observer(velk_perturb_observer observer, void *data);
/* Writes the seed, the epoch, its hot points and the last points of each thread that passed one
 * recently (with its kernel thread id, and whether it still runs) to `fd`. */
void velk_perturb_report(int fd);

#ifdef __cplusplus
}
#endif

#endif

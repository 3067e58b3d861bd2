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

#ifdef __cplusplus
}
#endif

#endif

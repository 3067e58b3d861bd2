/* SPDX-License-Identifier: MIT */
/* Thread events of the threads library: who waits for a domain's master lock, who holds it, who
 * gave it up and why, who started and who ended.
 *
 * A program subscribes a callback with a mask of the events it wants; the library calls it for
 * each such event, on the OS thread the event concerns (the tick's preemption request on the
 * domain's tick thread). For one thread the events come in this order:
 *
 *   STARTED, then (READY, RESUMED, SUSPENDED) any number of times, then EXITED
 *
 * READY: the thread is about to wait for its domain's master lock; RESUMED: it holds it (the
 * event delivered with the lock held, so that a domain's RESUMED events never overlap);
 * SUSPENDED: it gave the lock up, for the cause the event carries. A thread that ends gives the
 * lock up with the cause END, then EXITED follows. The other events are delivered without the
 * lock, but in three places where the thread already holds it and nothing else of its domain
 * can run meanwhile: a domain's main thread is born holding its lock, so its STARTED, READY
 * and RESUMED come together at the domain's start, and its SUSPENDED (END) and EXITED at the
 * domain's stop, once every other thread of the domain has given the lock up for good; the
 * forking thread starts anew in a forked child the same way; and a native thread that
 * registers gets its id only once it holds domain 0's lock, so its STARTED, READY and RESUMED
 * come then, carrying the times of its wait. Times are those of the events, not of their
 * delivery: a RESUMED's is taken once the lock is held and a SUSPENDED's before it is given
 * up, so the turns of one domain never overlap in time.
 *
 * A callback must be short and must not run managed code, allocate from the managed heap, call
 * into the runtime's managed interface, or subscribe or unsubscribe (those return EDEADLK from a
 * callback). It may take locks of its own, write to memory it owns and call the functions of
 * <velk/lockstats.h>. docs/observability.md tells what a callback may do in full.
 *
 * The library exports these functions; a host program finds them with
 * velk_find_library_symbol("velk_events_subscribe") (the types below name their signatures),
 * as it finds the native API of <velk/threads.h>. */
#ifndef VELK_EVENTS_H
#define VELK_EVENTS_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum velk_thread_event_kind {
  VELK_THREAD_STARTED,   /* cause: how it began (CREATED, REGISTERED, DOMAIN, FORK) */
  VELK_THREAD_READY,     /* about to wait for the master lock */
  VELK_THREAD_RESUMED,   /* holds the master lock (delivered with it held) */
  VELK_THREAD_SUSPENDED, /* gave it up; cause: BLOCKING_SECTION, YIELD, TICK or END */
  VELK_THREAD_EXITED,    /* cause: what kind of thread it was (CREATED, REGISTERED, DOMAIN) */
  VELK_TICK_PREEMPTION_REQUESTED, /* the tick thread asks the running thread to give way; on
                                     the tick thread, thread_id -1 */
  VELK_THREAD_EVENT_KINDS
};

enum velk_event_cause {
  VELK_CAUSE_NONE,
  VELK_CAUSE_BLOCKING_SECTION, /* entered a blocking section (a blocking call, a join) */
  VELK_CAUSE_YIELD,            /* an explicit yield that another thread waited for */
  VELK_CAUSE_TICK,             /* preempted at a tick's request while another thread waited */
  VELK_CAUSE_END,              /* the thread ends */
  VELK_CAUSE_CREATED,          /* a thread of velk_thread_new */
  VELK_CAUSE_REGISTERED,       /* a native thread of velk_c_thread_register */
  VELK_CAUSE_DOMAIN,           /* a domain's main thread */
  VELK_CAUSE_FORK,             /* the forking thread, starting anew in a forked child */
  VELK_EVENT_CAUSES
};

/* The mask bit of one kind, and of every kind. */
#define VELK_EVENT_BIT(kind) (1u << (kind))
#define VELK_EVENTS_ALL ((1u << VELK_THREAD_EVENT_KINDS) - 1u)

struct velk_thread_event {
  enum velk_thread_event_kind kind;
  enum velk_event_cause cause;
  int domain_id;      /* the domain the thread belongs to */
  int64_t thread_id;  /* the library's id (velk_thread_id's), never reused; -1 for the tick's */
  pid_t os_thread_id; /* the kernel's id of the OS thread (gettid), which the OS may reuse */
  uint64_t time_ns;   /* CLOCK_MONOTONIC */
};

typedef void (*velk_event_callback)(const struct velk_thread_event *event, void *data);

/* Subscribes `callback` to the events of `mask` (VELK_EVENT_BIT of each kind) with `data`, its
 * second argument. On 0 the subscription's id is in *id; callbacks may run on other threads
 * before the call returns. Returns EINVAL (no callback, no id slot, or a mask without a kind or
 * with a bit of none), ENOMEM, or EDEADLK from inside a callback. Any thread, at any time, also
 * before the library is initialized. */
int velk_events_subscribe(velk_event_callback callback, unsigned mask, void *data, uint64_t *id);
/* Ends a subscription. On 0 its callback is running nowhere and will never be called again, so
 * its data may be freed. Returns ENOENT for an id that is not subscribed (ids are never reused),
 * EDEADLK from inside a callback. */
int velk_events_unsubscribe(uint64_t id);
/* "started", "ready", "resumed", "suspended", "exited", "preemption request"; "blocking section",
 * "yield", "tick", "end", "created", "registered", "domain", "fork", "none"; "?" otherwise. */
const char *velk_thread_event_name(enum velk_thread_event_kind kind);
const char *velk_thread_event_cause_name(enum velk_event_cause cause);

typedef int velk_events_subscribe_fn(velk_event_callback callback, unsigned mask, void *data,
                                     uint64_t *id);
typedef int velk_events_unsubscribe_fn(uint64_t id);
typedef const char *velk_thread_event_name_fn(enum velk_thread_event_kind kind);
typedef const char *velk_thread_event_cause_name_fn(enum velk_event_cause cause);

#ifdef __cplusplus
}
#endif

#endif

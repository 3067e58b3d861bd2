/* SPDX-License-Identifier: MIT */
// The POSIX layer: the master lock, one-shot events, thread-specific data and OS threads.
//
// Everything here is thin over POSIX mutexes, condition variables, keys and threads. Functions
// that can fail return an st_retcode: 0, or the error number of the call that failed. The
// master lock's acquire, release and yield do not test the results of the mutex and condition
// calls: a failure there leaves nothing the library could do.
#ifndef VELK_THREADS_POSIX_H
#define VELK_THREADS_POSIX_H

#include <pthread.h>

#include <velk/runtime.h>

// The points of the perturbed scheduler (<velk/testing.h>): a perturbed build of the library
// (VELK_PERTURBED, linked only by the perturbed stress harness, with the testing runtime) passes
// each to the runtime's velk_perturb. The library as it ships has none: not a load, not a call.
#ifdef VELK_PERTURBED
#include <velk/testing.h>
#define VELK_PERTURB(point) velk_perturb(VELK_PP_##point, 0)
#else
#define VELK_PERTURB(point) ((void)0)
#endif

using st_retcode = int;
using st_thread_id = pthread_t;
using st_tlskey = pthread_key_t;

// The master lock of one domain: whoever holds it runs managed code there.
//
// The lock is the `busy` flag, protected by the mutex `lock`; a thread that finds it set
// counts itself in `waiters` and sleeps on `is_free` until a holder lets go. The holder also
// holds the runtime's domain lock: acquire takes it right after setting `busy`, release and
// yield give it back before `busy` can be seen clear by anybody else. Lock order: the domain
// lock is waited for only under `lock`, by the thread that has just set `busy`; `lock` is
// taken while holding the domain lock only by the holder itself, when it lets go. So the wait
// for the domain lock never waits for a thread of the library.
//
// `is_free` is signalled, never broadcast: one release wakes at most one waiter, which retests
// `busy` (there is no queue; a thread arriving while `busy` is clear takes the lock at once). A
// yield counts the yielder in `waiters` and signals before it waits itself, so the signal can
// only wake a thread that was already waiting; the yielder then waits at least once, so it
// cannot take the lock straight back from the thread it is handing it to.
//
// The observed yield (st_thread_yield_observed) must report the hand-over between giving the
// lock away and waiting for it, without the mutex, so it cannot wait in one piece. It gives the
// lock as a release with a waiter does (busy cleared, one waiter signalled, the domain lock
// given back with the domain still marked in managed code), unlocks the mutex, reports, then
// locks it again and comes back as a waiter. While away it is not counted in `waiters`, which
// keeps the invariant the signals rest on: every counted thread is inside its wait on
// `is_free`, so a thread that clears `busy` while some are counted wakes one of them. (Counted
// while away, two yielders could each see the other counted, signal nobody, and both wait.)
// Back, it waits at least once if `busy` is set or anybody is counted: the waiter its signal
// woke, or a later one, is then served first, which is what makes the yield a hand-over; a
// wait entered while the lock is free has a signal coming, from the waiter that takes the lock
// when it lets go. With nobody counted and `busy` clear it takes the lock at once. A release
// made while it was away saw nobody counted and may have marked the domain as outside managed
// code, so it takes the domain lock as an acquisition does (st_bt_lock_acquire).
//
// Checked exhaustively, with the tick's requests, yields (plain and observed, mixed) and the
// hand-over at a thread's end, by tests/model/master_lock.pml (properties mutex, marked,
// handover, no_lost_wakeup, served).
//
// States: not created (init false, a zero-filled slot) -> held (init, busy) <-> free (!busy).
// st_masterlock_init makes a slot held again when a domain reuses it, keeping its mutex and
// condition variable; a forked child clears `init` first so that both are made anew.
// The mutex comes first: the hand-over's calls pass its address, which is then the lock's own,
// and the free lock's paths keep one register across them instead of two.
struct st_masterlock {
  pthread_mutex_t lock;   // protects busy and the waits on is_free
  bool init;              // written only by st_masterlock_init
  bool busy;              // under lock (st_masterlock_init excepted: nobody else is there)
  atomic_uintnat waiters; // changed under lock (seq_cst); read without it (acquire)
  pthread_cond_t is_free; // signalled when busy is cleared
};

st_retcode st_masterlock_init(st_masterlock *m);
void st_masterlock_acquire(st_masterlock *m);
// The same, telling when it found the lock held (CLOCK_MONOTONIC, ns, read under the mutex), or
// 0 when the lock was free: the statistics' measure of a wait.
uint64_t st_masterlock_acquire_timed(st_masterlock *m);
void st_masterlock_release(st_masterlock *m);
// Acquire: pairs with the seq_cst updates made by waiters under the mutex. Inline: thread_yield
// makes this test without the mutex on every tick and every yield.
inline uintnat st_masterlock_waiters(st_masterlock *m) {
  return m->waiters.load(std::memory_order_acquire);
}
void st_thread_yield(st_masterlock *m);
// st_thread_yield for a holder that reports the hand-over (observe.cpp): calls giving(arg) under
// the mutex once a waiter is known, before the lock is given (the caller still holds it), and
// given(arg) once the lock is given away, without the mutex, before the caller waits to get it
// back. Returns false, calling neither, when no thread waits (the test under the mutex).
bool st_thread_yield_observed(st_masterlock *m, void (*giving)(void *), void (*given)(void *),
                              void *arg);

// The coupling of the master lock with the runtime's domain lock, used inside acquire/release.
void st_bt_lock_acquire();
void st_bt_lock_release(bool other_threads_waiting);

// A one-shot event: triggered at most once and then for good; any number of threads may wait,
// before or after the trigger, and a wait returns once the event is triggered. The event is
// destroyed by its owner (a termination-status block's finalizer) when nobody can wait any more.
struct st_event_struct {
  pthread_mutex_t lock;     // protects status
  bool status;              // false until triggered, then true for good
  pthread_cond_t triggered; // broadcast when status becomes true
};
using st_event = st_event_struct *;

st_retcode st_event_create(st_event *res);
st_retcode st_event_destroy(st_event e);
st_retcode st_event_trigger(st_event e);
st_retcode st_event_wait(st_event e);
// In a forked child only: makes the event's mutex and condition variable anew. Threads of the
// parent that waited on it do not exist in the child, and a condition variable that still
// counts them could never be destroyed.
void st_event_reinit(st_event e);

// Thread-specific data.
st_retcode st_tls_newkey(st_tlskey *key);
// Deletes a key that no thread has a value under.
void st_tls_delete(st_tlskey key);
inline void *st_tls_get(st_tlskey key) {
  return pthread_getspecific(key);
}
inline void st_tls_set(st_tlskey key, void *data) {
  pthread_setspecific(key, data);
}

// OS threads. With a result slot the thread is joinable and its id is stored there (also on
// failure, when the slot's content is meaningless); without one it is detached.
st_retcode st_thread_create(st_thread_id *res, void *(*fn)(void *), void *arg);
void st_thread_join(st_thread_id thr);

#endif

/* SPDX-License-Identifier: MIT */
/*
 * The threads library's master lock, checked exhaustively with spin.
 *
 * What it models
 *   One domain's st_masterlock (lib/posix.h): busy, waiters, the mutex `lock` and the condition
 *   variable `is_free`, with the operations that use it, one step per atomic operation:
 *     lib/posix.cpp      st_masterlock_acquire, st_masterlock_release (with st_bt_lock_release's
 *                        choice), st_thread_yield, st_bt_lock_acquire, and (OBSERVED)
 *                        st_thread_yield_observed, which an observed yield takes instead
 *     lib/scheduling.cpp velk_thread_interrupt_hook (the compare-and-exchange of the request),
 *                        thread_yield (its unlocked test of waiters), velk_thread_yield, the
 *                        blocking-section hooks
 *     lib/tick.cpp       the tick thread (store 1 into requested_external_interrupt, then
 *                        velk_interrupt_self), stop_tick_thread
 *     lib/lifecycle.cpp  velk_thread_start's first take, thread_detach_from_runtime (terminate
 *                        status, remove the record, release last), velk_thread_join
 *   Underneath, the runtime's domain lock and the mark of its backup thread are a correct lock
 *   and a flag, as domain_word.pml proves them: velk_acquire_domain_lock waits while another
 *   thread holds the lock; velk_bt_exit_velk / velk_bt_enter_velk set and clear the mark (each
 *   fatal when the mark is already so); each give-back of the domain lock marks the runtime's word
 *   with the mark (dw_outside), each take clears the word's; velk_interrupt_self sets the
 *   runtime's interrupt request, which the holder's next safepoint consumes by calling the
 *   interrupt hook, or the backup thread, while the word is marked and the lock free (its call of
 *   the hook returns at once: velk_bt_is_self). So the backup thread may serve after a thread's
 *   velk_bt_enter_velk, before its velk_acquire_domain_lock, which then waits for it.
 *   Each transition is commented with the function and the step it models. As in
 *   domain_word.pml, a critical section that waits for nothing is one step (Lipton's reduction:
 *   the mutex's lock is a right mover, its unlock and a condition wait's release left movers,
 *   busy and the condition's queue are touched only under the mutex); each step holds at most one
 *   access to what other threads touch without the mutex (waiters, which thread_yield reads
 *   unlocked; the domain lock; the mark; the requests).
 *
 * Semantics: POSIX mutex and condition variable (a wait releases the mutex and queues in one step,
 * and takes the mutex back once woken; signal wakes at most one waiter, any one; at most SPURIOUS
 * spurious wake-ups per run, default 1); sequentially consistent memory.
 *
 * Threads: T1, the domain's main thread, holds the master lock at first (st_masterlock_init); it
 * takes a blocking section, then joins T2 and T3 (each join a blocking section that waits for the
 * thread's termination status), stops the tick thread and ends. T2 starts by taking the master
 * lock (velk_thread_start), runs managed code that only reaches safepoints (a loop without a
 * blocking section or a yield) until T3 has run, then yields explicitly once and ends
 * (thread_detach_from_runtime). T3 starts the same way, runs, takes a blocking section and ends.
 * The tick thread asks for an interrupt again and again until it is stopped; the backup thread
 * serves while the domain is marked outside.
 *
 * Bounds: the safety search (-DCPU_BOUND_STEPS=2 -DTICKS=2) lets T2 reach at most two safepoints
 * before it goes on, and the tick make at most two requests before it only waits for its stop, so
 * that every run ends and a thread left waiting shows as an invalid end state; two requests let a
 * tick meet each step of a hand-over and a second find what the first left (the request taken,
 * the mark, a yielder still counted). The liveness search has neither bound: T2 loops until T3
 * has run, the tick until it is stopped, and spin looks for a weakly fair cycle in which T3 never
 * runs. Three threads are the fewest with a waiter, a yielder and a joiner at once.
 *
 * Properties
 *   mutex           At most one thread holds the master lock (busy set by it), and a thread runs
 *                   managed code only while it holds the master lock and the domain lock: asserted
 *                   at every step of managed code.
 *   marked          While a thread runs managed code the domain is not marked outside managed
 *                   code (the backup thread would serve it otherwise), and each mark's change finds
 *                   the mark as it expects (velk_bt_exit_velk and velk_bt_enter_velk are fatal
 *                   otherwise).
 *   handover        A thread's end hands over as promised: its record is removed while it still
 *                   holds the master lock (asserted at the removal), so a joiner that returns finds
 *                   it gone (asserted at the join's return).
 *   no_lost_wakeup  No thread waits for ever on is_free, or for the domain lock: every thread ends
 *   no_deadlock     (invalid end states; the tick thread ends when T1 stops it); waiters is 0 at
 *                   the end.
 *   served          (LTL, under weak fairness) T3 runs eventually although T2 never blocks or
 *                   yields on its own: the tick's requests make T2 hand over at a safepoint
 *                   (ltl waiter_runs { <> t3_ran }).
 *
 * Planted faults (each must make spin report an error)
 *   FAULT_RELEASE_NO_SIGNAL       st_masterlock_release does not signal is_free (no_lost_wakeup)
 *   FAULT_ACQUIRE_TESTS_ONCE      st_masterlock_acquire waits at most once (`if`, not `while`)
 *                                 (mutex)
 *   FAULT_YIELD_TEST_BEFORE_WAIT  st_thread_yield tests busy before it waits, so the yielder takes
 *                                 the lock straight back (served)
 *   FAULT_YIELD_UNCOUNTED         the yielder does not count itself in waiters, so a release in
 *                                 between marks the domain outside (marked)
 *   FAULT_ACQUIRE_NO_ENTER        st_bt_lock_acquire does not clear the mark it finds (marked)
 *   FAULT_DETACH_RELEASE_FIRST    a thread's end releases the master lock before it removes its
 *                                 record (handover)
 *   FAULT_YIELD_KEEPS_DOMAIN_LOCK st_thread_yield hands over without giving the domain lock up
 *                                 (no_deadlock: the waiter waits for it under the mutex)
 *   FAULT_TICK_NO_INTERRUPT       the tick stores its request but does not call
 *                                 velk_interrupt_self (served)
 *   FAULT_OBSERVED_YIELD_COUNTED  (with OBSERVED) the observed yielder counts itself in waiters
 *                                 while it is away, not inside its wait (no_lost_wakeup)
 *   FAULT_OBSERVED_YIELD_TAKES_BACK (with OBSERVED) back from its reports, the observed yielder
 *                                 takes a free lock at once, before the waiter it woke (served)
 *
 * OBSERVED (-DOBSERVED): each yield takes the plain or the observed road (st_thread_yield or
 * st_thread_yield_observed), both in one run as when an observer comes or goes; the acquisitions
 * and releases of the observed roads are the plain ones with a clock read and reports that touch
 * nothing of the lock, so the model has them once.
 *
 * Running it by hand (what ctest -L model does)
 *   safety:   spin -a -DCPU_BOUND_STEPS=2 -DTICKS=2 master_lock.pml &&
 *             cc -DSAFETY -DNOCLAIM -DCOLLAPSE -o pan pan.c && ./pan -m100000
 *   liveness: spin -a master_lock.pml && cc -DNFAIR=3 -DCOLLAPSE -o pan pan.c &&
 *             ./pan -a -f -m100000
 *   A trail: spin -t -p master_lock.pml (with the same -D flags as spin -a).
 *
 * Left out: the saved and restored thread state (save_runtime_state's fields), signals (the check
 * after a yield), native threads' registration (the same acquire and release; its deferred yield
 * at the interrupt hook is not modelled), more than one
 * domain (each has its own master lock), st_masterlock_init in a reused slot or a forked child,
 * and memory orderings.
 */

#ifndef SPURIOUS
#define SPURIOUS 1
#endif

#define T1 1
#define T2 2
#define T3 3
#define TICK 4
#define BT 5
#define IS_FREE 1

/* ---- The master lock ------------------------------------------------------------------------ */

byte mutex;   /* st_masterlock.lock: its holder, 0 when free */
bool busy;    /* under mutex */
byte waiters; /* changed under mutex, read without it */
byte waiting_on[6]; /* IS_FREE while a thread is queued on is_free */
byte spurious = SPURIOUS;

/* ---- The runtime underneath: domain lock, mark, requests ------------------------------------- */

byte domain_lock; /* its holder, 0 when free */
bool outside;     /* the mark: the domain is outside managed code */
bool dw_outside;  /* the word's DW_OUTSIDE: the lock given back with the mark set, not taken since */
bool rt_interrupt;          /* the runtime's interrupt request (DW_INTERRUPT) */
bool requested_interrupt;   /* velk_state->requested_external_interrupt */
bool tick_stop;
bool tick_done;
bool bt_stop;

/* ---- Ghost state ----------------------------------------------------------------------------- */

byte holder;       /* the thread that set busy (mutex) */
bool in_ring[4];   /* the thread's record is in the domain's ring (handover) */
bool ended[4];     /* the thread's termination status is triggered */
bool t3_ran;       /* T3 has run managed code (served) */

ltl waiter_runs { <> t3_ran }

/* A step of managed code: the caller holds the master lock and the domain lock, and the domain is
 * marked in managed code. */
#define MANAGED assert(holder == me && busy && domain_lock == me && !outside)

#define WAKE_ONE_WAITER \
  if \
  :: waiting_on[1] == IS_FREE -> waiting_on[1] = 0 \
  :: waiting_on[2] == IS_FREE -> waiting_on[2] = 0 \
  :: waiting_on[3] == IS_FREE -> waiting_on[3] = 0 \
  :: else -> skip \
  fi

#define SPURIOUS_WAKE spurious > 0 && waiting_on[me] != 0 -> spurious--; waiting_on[me] = 0

/* pthread_cond_wait(&is_free, &lock)'s first half, inside a step that holds the mutex. */
#define WAIT_ON_IS_FREE mutex = 0; waiting_on[me] = IS_FREE

/* ---- lib/posix.cpp --------------------------------------------------------------------------- */

/* st_masterlock_acquire. */
inline masterlock_acquire() {
  /* lock; while (busy) { waiters.fetch_add(1); pthread_cond_wait }: the first test */
  atomic {
    mutex == 0 -> mutex = me;
    if
    :: busy -> waiters++; WAIT_ON_IS_FREE
    :: else -> skip
    fi
  };
  do
  :: atomic { mutex == me -> break }
  /* woken (or spuriously): the mutex back, waiters.fetch_sub(1) */
  :: atomic { waiting_on[me] == 0 && mutex == 0 -> mutex = me; waiters-- };
#ifdef FAULT_ACQUIRE_TESTS_ONCE
     skip
#else
     /* the while's test again */
     atomic {
       if
       :: busy -> waiters++; WAIT_ON_IS_FREE
       :: else -> skip
       fi
     }
#endif
  :: atomic { SPURIOUS_WAKE }
  od;
  /* busy = true; st_bt_lock_acquire: velk_bt_is_in_blocking_section */
  atomic { assert(holder == 0); busy = true; holder = me; seen_outside = outside };
  if
#ifndef FAULT_ACQUIRE_NO_ENTER
  :: seen_outside -> atomic { assert(outside); outside = false } /* velk_bt_enter_velk */
#endif
  :: else -> skip
  fi;
  seen_outside = false;
  /* velk_acquire_domain_lock (it waits while the backup thread holds it; its take clears the
   * word's mark); unlock */
  atomic { domain_lock == 0 -> domain_lock = me; dw_outside = false; mutex = 0 }
}

/* st_masterlock_release, with st_bt_lock_release(waiters != 0). */
inline masterlock_release() {
  /* lock; busy = false; st_masterlock_waiters */
  atomic {
    mutex == 0 -> mutex = me;
    assert(holder == me);
    busy = false;
    holder = 0;
    seen_waiters = waiters
  };
  if
  :: seen_waiters == 0 ->
     atomic { seen_outside = outside }; /* velk_bt_is_in_blocking_section */
     if
     :: !seen_outside -> atomic { assert(!outside); outside = true } /* velk_bt_exit_velk */
     :: else -> skip
     fi
  :: else -> skip
  fi;
  seen_waiters = 0;
  seen_outside = false;
  /* velk_release_domain_lock (its give-back marks the word with the mark); pthread_cond_signal
   * (&is_free); unlock */
  atomic {
    assert(domain_lock == me);
    domain_lock = 0;
    dw_outside = outside;
#ifndef FAULT_RELEASE_NO_SIGNAL
    WAKE_ONE_WAITER;
#endif
    mutex = 0
  }
}

/* st_thread_yield, called by the holder. */
inline masterlock_yield() {
  /* lock; st_masterlock_waiters: if 0, unlock and return */
  atomic {
    mutex == 0 -> mutex = me;
    seen_waiters = waiters;
    if
    :: seen_waiters == 0 -> mutex = 0
    :: else -> skip
    fi
  };
  if
  :: seen_waiters == 0 -> skip
  :: else ->
     seen_waiters = 0;
     /* busy = false; waiters.fetch_add(1); pthread_cond_signal(&is_free) */
     atomic {
       assert(holder == me);
       busy = false;
       holder = 0;
#ifndef FAULT_YIELD_UNCOUNTED
       waiters++;
#endif
       WAKE_ONE_WAITER
     };
#ifdef FAULT_YIELD_TEST_BEFORE_WAIT
     /* velk_release_domain_lock, then while (busy) wait: busy is clear, no wait */
     atomic { assert(domain_lock == me); domain_lock = 0; dw_outside = outside };
     atomic { !busy -> skip };
#else
     /* velk_release_domain_lock; do pthread_cond_wait(&is_free) ... */
     atomic {
#ifdef FAULT_YIELD_KEEPS_DOMAIN_LOCK
       skip;
#else
       assert(domain_lock == me);
       domain_lock = 0;
       dw_outside = outside;
#endif
       WAIT_ON_IS_FREE
     };
     do
     /* ... while (busy): woken (or spuriously), the mutex back, the test */
     :: atomic {
          waiting_on[me] == 0 && mutex == 0 -> mutex = me;
          if
          :: busy -> WAIT_ON_IS_FREE
          :: else -> break
          fi
        }
     :: atomic { SPURIOUS_WAKE }
     od;
#endif
     /* busy = true; waiters.fetch_sub(1) */
     atomic {
       assert(holder == 0);
       busy = true;
       holder = me;
#ifndef FAULT_YIELD_UNCOUNTED
       waiters--
#endif
     };
     /* velk_acquire_domain_lock; unlock */
     atomic { domain_lock == 0 -> domain_lock = me; dw_outside = false; mutex = 0 }
  fi
}

/* st_thread_yield_observed, called by the holder while something observes: it gives the lock
 * away, reports with the mutex unlocked (giving and given touch nothing shared of the lock), and
 * comes back as a waiter, uncounted while away. */
inline masterlock_yield_observed() {
  /* lock; st_masterlock_waiters: if 0, unlock and return */
  atomic {
    mutex == 0 -> mutex = me;
    seen_waiters = waiters;
    if
    :: seen_waiters == 0 -> mutex = 0
    :: else -> skip
    fi
  };
  if
  :: seen_waiters == 0 -> skip
  :: else ->
     seen_waiters = 0;
     /* giving(arg); busy = false; pthread_cond_signal(&is_free) */
     atomic {
       assert(holder == me);
       busy = false;
       holder = 0;
#ifdef FAULT_OBSERVED_YIELD_COUNTED
       waiters++;
#endif
       WAKE_ONE_WAITER
     };
     /* velk_release_domain_lock; unlock; given(arg): the reports, away from the lock */
     atomic { assert(domain_lock == me); domain_lock = 0; dw_outside = outside; mutex = 0 };
     /* lock; if (busy || st_masterlock_waiters != 0) { waiters.fetch_add(1); do wait ... */
     atomic {
       mutex == 0 -> mutex = me;
       if
#ifdef FAULT_OBSERVED_YIELD_COUNTED
       :: busy || waiters > 1 -> waited = true; WAIT_ON_IS_FREE
#elif defined(FAULT_OBSERVED_YIELD_TAKES_BACK)
       :: busy -> waited = true; waiters++; WAIT_ON_IS_FREE
#else
       :: busy || waiters != 0 -> waited = true; waiters++; WAIT_ON_IS_FREE
#endif
       :: else -> skip
       fi
     };
     if
     :: waited ->
        do
        /* ... while (busy): woken (or spuriously), the mutex back, the test */
        :: atomic {
             waiting_on[me] == 0 && mutex == 0 -> mutex = me;
             if
             :: busy -> WAIT_ON_IS_FREE
             :: else -> break
             fi
           }
        :: atomic { SPURIOUS_WAKE }
        od
     :: else -> skip
     fi;
     /* ... waiters.fetch_sub(1) }; busy = true; st_bt_lock_acquire's test of the mark */
     atomic {
       assert(holder == 0);
       busy = true;
       holder = me;
#ifdef FAULT_OBSERVED_YIELD_COUNTED
       waiters--;
#else
       if
       :: waited -> waiters--
       :: else -> skip
       fi;
#endif
       waited = false;
       seen_outside = outside
     };
     if
     :: seen_outside -> atomic { assert(outside); outside = false } /* velk_bt_enter_velk */
     :: else -> skip
     fi;
     seen_outside = false;
     /* velk_acquire_domain_lock; unlock */
     atomic { domain_lock == 0 -> domain_lock = me; dw_outside = false; mutex = 0 }
  fi
}

/* ---- lib/scheduling.cpp ---------------------------------------------------------------------- */

/* thread_yield: the unlocked test of waiters, then save, st_thread_yield (or, while something
 * observes, st_thread_yield_observed: in OBSERVED runs each yield takes either road, as when an
 * observer comes or goes), restore. */
inline thread_yield() {
  atomic { seen_waiters = waiters };
  if
  :: seen_waiters == 0 -> skip
  :: else -> seen_waiters = 0;
#ifdef OBSERVED
     if
     :: masterlock_yield()
     :: masterlock_yield_observed()
     fi;
#else
     masterlock_yield();
#endif
     atomic { MANAGED }
  fi
}

/* velk_thread_interrupt_hook on the holder: the strong compare-and-exchange 1 -> 0 of the request,
 * then thread_yield if it took one. */
inline interrupt_hook() {
  atomic {
    if
    :: requested_interrupt -> requested_interrupt = false; took = true
    :: else -> took = false
    fi
  };
  if
  :: took -> took = false; thread_yield()
  :: else -> skip
  fi
}

/* The runtime's safepoint in the holder: a pending interrupt request is consumed and the hook
 * called (allocation_safepoint). */
inline safepoint() {
  atomic {
    MANAGED;
    if
    :: rt_interrupt -> rt_interrupt = false; took = true
    :: else -> took = false
    fi
  };
  if
  :: took -> took = false; interrupt_hook()
  :: else -> skip
  fi
}

/* velk_enter_blocking_section (its safepoint, then the hook velk_thread_enter_blocking_section:
 * save, thread_lock_release) ... velk_leave_blocking_section (velk_thread_leave_blocking_section:
 * thread_lock_acquire, restore). `wait_for` is what the blocking call waits for. */
inline blocking_section(wait_for) {
  safepoint();
  masterlock_release();
  wait_for;
  masterlock_acquire();
  atomic { MANAGED }
}

/* ---- lib/lifecycle.cpp ----------------------------------------------------------------------- */

/* thread_detach_from_runtime: save; velk_threadstatus_terminate; free the signal stack;
 * velk_thread_remove_and_free; clear the key; thread_lock_release, last. */
inline detach_from_runtime() {
  atomic { MANAGED; ended[me] = true };
#ifdef FAULT_DETACH_RELEASE_FIRST
  masterlock_release();
#endif
  atomic { assert(holder == me); in_ring[me] = false } /* handover: removed under the lock */
#ifndef FAULT_DETACH_RELEASE_FIRST
  ; masterlock_release()
#endif
}

/* velk_thread_join of thread t: a blocking section that waits for t's termination status. */
inline join(t) {
  blocking_section(ended[t]);
  assert(!in_ring[t]) /* handover: a joined thread has left the ring */
}

/* ---- The threads ----------------------------------------------------------------------------- */

proctype main_thread() {
  byte me = T1;
  bool seen_outside;
  byte seen_waiters;
  bool took;
  bool waited;
  blocking_section(true);
  join(T2);
  join(T3);
  /* velk_thread_cleanup (stop_tick_thread): the stop, the wake of its sleep, the join */
  atomic { MANAGED; tick_stop = true };
  tick_done;
  atomic { bt_stop = true; assert(waiters == 0) } /* the model's end: the backup thread stops */
}

proctype cpu_bound_thread() {
  byte me = T2;
  byte steps;
  bool seen_outside;
  byte seen_waiters;
  bool took;
  bool waited;
  masterlock_acquire(); /* velk_thread_start: thread_lock_acquire */
  atomic { MANAGED };
  /* managed code that reaches safepoints only, until T3 has run (or, in the safety search,
   * at most CPU_BOUND_STEPS of them: so that every run ends, and a thread left waiting shows) */
  do
  :: atomic { t3_ran -> break }
#ifdef CPU_BOUND_STEPS
  :: atomic { !t3_ran && steps < CPU_BOUND_STEPS -> steps++ }; safepoint()
  :: atomic { !t3_ran && steps == CPU_BOUND_STEPS -> break }
#else
  :: atomic { !t3_ran -> skip }; safepoint()
#endif
  od;
  /* velk_thread_yield: velk_process_pending_actions (a safepoint), then thread_yield */
  safepoint();
  thread_yield();
  detach_from_runtime()
}

proctype other_thread() {
  byte me = T3;
  bool seen_outside;
  byte seen_waiters;
  bool took;
  bool waited;
  masterlock_acquire(); /* velk_thread_start: thread_lock_acquire */
  atomic { MANAGED; t3_ran = true };
  blocking_section(true);
  detach_from_runtime()
}

/* velk_thread_tick: until the stop, sleep; store 1 into requested_external_interrupt (release);
 * velk_interrupt_self. */
proctype tick_thread() {
  byte ticks;
  do
  :: atomic { tick_stop -> tick_done = true; break } /* the stop's acquire load */
#ifdef TICKS
  /* in the safety search, at most TICKS requests, then only the wait for the stop */
  :: atomic { !tick_stop && ticks < TICKS -> ticks++ };
#else
  :: atomic { !tick_stop -> skip };
#endif
     requested_interrupt = true;
#ifndef FAULT_TICK_NO_INTERRUPT
     rt_interrupt = true /* velk_interrupt_self */
#endif
  od
}

/* The runtime's backup thread, as domain_word.pml proves it: it takes the free domain lock only
 * while the word is marked with a request, consumes the request, runs the hook (the library's
 * returns at once on the backup thread) and gives the lock back. */
proctype backup_thread() {
  do
  :: atomic { bt_stop -> break }
  :: atomic {
       dw_outside && rt_interrupt && domain_lock == 0 ->
       domain_lock = BT;
       dw_outside = false;
       rt_interrupt = false
     };
     atomic { domain_lock = 0; dw_outside = outside }
  od
}

init {
  atomic {
    /* st_masterlock_init by the domain's main thread: held, no waiters; the domain lock held */
    busy = true;
    holder = T1;
    domain_lock = T1;
    in_ring[T1] = true;
    in_ring[T2] = true;
    in_ring[T3] = true;
    run main_thread();
    run cpu_bound_thread();
    run other_thread();
    run tick_thread();
    run backup_thread()
  }
}

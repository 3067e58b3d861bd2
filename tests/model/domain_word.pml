/* SPDX-License-Identifier: MIT */
/*
 * The reference runtime's domain word, checked exhaustively with spin.
 *
 * What it models
 *   Each domain's atomic word (runtime/src/internal.h, "the domain word"): the owner of the domain
 *   lock and the flags DW_OUTSIDE (the backup thread's cue: the lock given back while the domain
 *   was marked outside managed code, and not taken since), DW_SLEEPER, DW_INTERRUPT and DW_ACTION;
 *   and the domain's mark beside it (velk_domain_internal::mark: the domain marked outside, from
 *   velk_bt_exit_velk to velk_bt_enter_velk), which each give-back copies into the word. With
 *   every operation of the runtime that reads or changes them:
 *     locks.cpp          take_lock, acquire_from, release_from, domain_lock_acquire_while,
 *                        velk_release_domain_lock, velk_reset_domain_lock, the futex wait and wake
 *     backup_thread.cpp  backup_thread_main (bt_mutex, bt_cv, bt_stop, bt_running),
 *                        velk_bt_exit_velk / exit_slowly, velk_bt_enter_velk / enter_slowly,
 *                        velk_interrupt_self, wake_backup_thread, start_ and stop_backup_thread,
 *                        domain_after_fork_child
 *     blocking.cpp       velk_enter_blocking_section (its fast test, or enter_by_safepoint), the
 *                        hooks (the default ones, and the threads library's with and without a
 *                        waiter), allocation_safepoint, safepoint, join_pending_collection
 *                        (gc_state_mutex, gc_done_cv)
 *     collector.cpp      collect: gc_pending, the live domains read under domains_mutex, the takes
 *                        of every listed domain's lock in ascending id order, the copy, the
 *                        give-backs
 *     domains.cpp        domain_thread_main (first take, join, last give-back, stop_backup_thread,
 *                        live = false), velk_domain_spawn (the lowest free slot, reset_slot,
 *                        live = true, the backup thread, then the domain's thread)
 *     fork.cpp           velk_fork (the forking domain's bt_mutex held across fork(); the child a
 *                        copy of that instant with one thread), domain_after_fork_child, and the
 *                        threads library's velk_thread_reinitialize (velk_reset_domain_lock, then
 *                        velk_acquire_domain_lock)
 *   Every transition is commented with the function and the step of the code it models, so that it
 *   can be checked against the code line by line: one atomic operation on the word (or on
 *   gc_pending, or on the domain's mark, or a futex call) is one step. Three reductions keep the
 *   search small, all exact:
 *   - A critical section that waits for nothing (a mutex, the plain fields it guards, then its
 *     unlock or the release inside a condition wait) is one step: the lock is a right mover, its
 *     unlock a left mover and the guarded fields are touched by nobody else meanwhile (Lipton's
 *     reduction). So bt_mutex, gc_state_mutex and domains_mutex appear only as the steps they
 *     guard. gc_mutex is left out: one collector runs at a time, and nothing else in these
 *     scenarios takes it.
 *   - A thread's decisions on its own variables are folded into the guard of its next step (or
 *     the step before), and ghost variables change in the step they describe.
 *   - The domain's mark is written by the domain's own thread only (the threads of one domain are
 *     one thread here), so its loads and stores by that thread (velk_bt_exit_velk's check and
 *     store, velk_bt_enter_velk's) are one step with the look they decide; the give-backs of other
 *     threads read it in a step of their own.
 *
 * Semantics of the primitives
 *   - The word is one byte: the owner in bits 4-7 (a thread number, 0 while the lock is free), the
 *     flags in bits 0-3 with the code's values. A compare-and-swap compares the whole word and,
 *     when it fails, loads the current word into the expected value, as compare_exchange does. Weak
 *     compare-and-swaps do not fail spuriously here (a spurious failure only repeats a loop).
 *   - futex_wait: the kernel compares the futex's 32 bits with the expected value and queues the
 *     thread in one atomic step, or returns at once. The futex is the word's low half: the flags
 *     and only the low bits of the owner's thread pointer, so two owners (or a free lock and an
 *     owner) can look alike to it; a wait may sleep when the flags match though the owners differ
 *     (-DNO_FUTEX_ALIAS turns that off). futex_wake_one wakes one queued thread of that word, any
 *     one, or none if none is queued.
 *   - Condition variables: a wait releases the mutex and queues in one step, and takes the mutex
 *     back once woken; signal wakes at most one waiter (any one), broadcast all of them.
 *   - Spurious wake-ups: a futex sleeper or a condition waiter may wake with nobody waking it, at
 *     most SPURIOUS times in a run (default 1), so that a lost wake-up still shows as a thread
 *     asleep for ever.
 *   - Memory is sequentially consistent: the model checks the protocols' logic, not the orderings
 *     of the atomics (their pairings are argued in the code's comments; ThreadSanitizer and the
 *     perturbed stress harness exercise them).
 *
 * Properties (spin's safety search: assertions, and invalid end states)
 *   mutex          At most one thread holds a domain's lock: each take increments holders[d] and
 *                  asserts that it is at most 1, each give-back decrements it. A give-back by a
 *                  thread that does not hold the lock and a take by one that does are the code's
 *                  fatal errors, assertions here. At its copy the collector asserts that it still
 *                  holds every lock it took.
 *   managed        At most one thread runs managed code per domain (the holder), and no domain
 *                  runs managed code while the collector copies: at the copy, every domain's
 *                  thread that holds its own lock is still starting or joining the collection (a
 *                  domain spawned after the collector read the list included).
 *   bt_outside     The backup thread takes a domain's lock only while the domain's thread is
 *                  outside managed code: from its velk_bt_exit_velk to the take that ends that
 *                  blocking section (which follows velk_bt_enter_velk): asserted at its take
 *                  against the domain's own view (inside[d]), not the word. It may take the lock
 *                  between the domain's velk_bt_enter_velk and its take, and still hold it after;
 *                  the domain's take then waits.
 *   no_lost_wakeup No thread waits for ever: a futex sleeper whose wake-up was lost, a backup
 *                  thread whose signal was lost, a domain on gc_done_cv. Every process of the
 *                  model ends; one left waiting is an invalid end state.
 *   no_deadlock    No invalid end state at all: every process reaches its end.
 *   slot_reuse     A slot is reset only after its previous domain has given its lock up for good
 *                  and its backup thread has returned, and its lock is then free or held by the
 *                  collector, which listed the slot while it was live (asserted in reset_slot).
 *                  That holder keeps it through the reset and the new domain's start, which mutex
 *                  checks: the new domain's thread must not take a lock that only looks free.
 *   served         An interrupt requested while the domain is outside managed code is served by
 *                  the backup thread: a blocking section that marked the domain outside may wait
 *                  in its system call until every request has been consumed (a call that the
 *                  interrupt's handler ends), an invalid end state if nobody serves it. A request
 *                  pending at the holder's safepoint is consumed there (asserted after the last
 *                  request), also in a forked child, which has no backup thread.
 *
 * Scenarios (one per run)
 *   -DSCENARIO_BT      domain 0 alone: its thread runs OPS operations (default 3), each a
 *                      safepoint, a blocking section that marks it outside (its system call
 *                      returning at once, or only once every request is served), the same with
 *                      the lock given back before the mark (a caller order the interface allows:
 *                      the mark then made by a thread that does not hold the lock), or one handed
 *                      to another thread of the threads library that waits for the master lock (no
 *                      mark); then a safepoint after the last request, and its stop. Its backup
 *                      thread; a tick that asks for REQUESTS interrupts (default 3). Every
 *                      interleaving of the backup thread, the tick and the domain's thread, with
 *                      requests that arrive before, during and after each mark, take and give-back.
 *   -DSCENARIO_SHARED  the same with OPS 2 and REQUESTS 1, and domain 1's thread collecting once:
 *                      it takes lock 0 (its own lock, which nobody else wants, is left out). Up to
 *                      three threads (the backup thread, the collector, the domain's thread) take,
 *                      wait for and sleep on one word at once.
 *   -DSCENARIO_GC      three slots: domain 0 collects; domain 1 stops (after a blocking section,
 *                      or none); domain 2 spawns a domain (which reuses slot 1 once its domain has
 *                      stopped, or finds no slot), reaches a safepoint and stops; the new domain
 *                      starts and stops. Domains 1 and the new one have their backup threads
 *                      (domain 0's and 2's would only wait for their stop: nothing asks them for
 *                      anything). The collector can list slot 1 while its domain stops, take its
 *                      lock, and wait for domain 2's; three slots are the fewest where that
 *                      happens.
 *   -DSCENARIO_FORK    domain 0 alone, with its backup thread and a tick of REQUESTS requests
 *                      (default 2); its thread runs one operation, forks, runs another and stops.
 *                      The child (a copy of the parent at fork(): the word, the backup thread's
 *                      fields, the forking thread alone) resets and takes the lock, starts a tick
 *                      of its own, goes through a blocking section, and serves the request at its
 *                      next safepoint. It shares nothing with the parent, so it runs after the
 *                      parent's threads have ended.
 *   Why these bounds suffice: each race of the word is between two or three threads at one step
 *   each, and each scenario lets every step of each thread meet every step of the others. Three
 *   operations and three requests (two with a collector) let each kind of operation meet a
 *   request before, during and after it, and a later operation meet what an earlier one left (a
 *   mark, a stale sleeper bit, a pending request, a backup thread still asleep on the word). A
 *   third thread on the word (SHARED) is what the woken waiter's mark and the give-up's passed-on
 *   wake-up are for (the backup thread sleeps on the word only after a thread without the lock
 *   set the cue while another held it: the late mark); more operations repeat the same meetings.
 *
 * Planted faults (each must make spin report an error; CMakeLists.txt here runs each)
 *   FAULT_RESET_WIPES_OWNER   reset_slot stores a fresh word over the owner and sleeper bits
 *                             (mutex: the collector loses lock 1 to the new domain's thread)
 *   FAULT_LIVE_BEFORE_STOP    a stopping domain marks its slot not live before its last give-back
 *                             and its backup thread's stop (slot_reuse)
 *   FAULT_START_NO_JOIN       a new domain's thread runs without joining a pending collection
 *                             (managed)
 *   FAULT_NO_SLEEPER_MARK     a waiter sleeps without setting DW_SLEEPER (no_lost_wakeup)
 *   FAULT_RELEASE_NO_WAKE     a give-back that clears DW_SLEEPER wakes nobody (no_lost_wakeup)
 *   FAULT_WOKEN_DROPS_MARK    a woken waiter takes the lock without setting DW_SLEEPER again
 *                             (no_lost_wakeup: another sleeper is never woken)
 *   FAULT_GIVE_UP_KEEPS_WAKE  a conditional waiter that gives up after a sleep does not pass the
 *                             wake-up on (no_lost_wakeup)
 *   FAULT_BT_IGNORES_OUTSIDE  the backup thread serves a request whether or not the domain is
 *                             outside (bt_outside)
 *   FAULT_EXIT_NO_WAKE        velk_bt_exit_velk called without the lock does not wake the backup
 *                             thread for a request it finds as it marks the word (served)
 *   FAULT_REQUEST_SPLIT       velk_interrupt_self reads the mark and sets the request in two steps
 *                             (served)
 *   FAULT_BT_TEST_UNLOCKED    the backup thread looks at the word before it takes bt_mutex (served)
 *   FAULT_BT_WAITS_AFTER_SERVING  the backup thread waits on bt_cv after serving without testing
 *                             its condition first (served, no_deadlock)
 *   FAULT_FORK_KEEPS_OWNER    the fork child's velk_reset_domain_lock keeps the owner bits (mutex:
 *                             the child's take finds itself the holder)
 *   FAULT_RELEASE_DROPS_MARK  a give-back does not copy the domain's mark into the word (served)
 *   FAULT_RUNTIME_RELEASE_DROPS_MARK  only velk_release_domain_lock copies the mark, not the
 *                             runtime's own give-backs (the collector's, served)
 *   FAULT_RELEASE_NO_BT_WAKE  a give-back that marks the word outside does not wake the backup
 *                             thread for a request it finds (served)
 *   FAULT_RELEASE_STALE_MARK  a give-back reads the domain's mark once, not at each try: one whose
 *                             try fails on a cue set meanwhile by a mark made without the lock
 *                             loses it (served)
 *   FAULT_LATE_EXIT_MARK_ONLY velk_bt_exit_velk called without the lock sets the domain's mark but
 *                             not the cue (served: nobody gives the free lock back)
 *   FAULT_ENTER_KEEPS_MARK    velk_bt_enter_velk leaves the domain's mark (the next exit is fatal:
 *                             already_outside)
 *
 * Running it by hand (what ctest -L model does for each scenario and fault)
 *   spin -a -DSCENARIO_GC domain_word.pml && cc -DSAFETY -DCOLLAPSE -o pan pan.c && ./pan -m100000
 *   For a fault, add its -DFAULT_... to spin's line. An error writes domain_word.pml.trail, which
 *   `spin -t -p -DSCENARIO_GC -DFAULT_... domain_word.pml` replays step by step (the same flags).
 *
 * Left out: values and the heap (the copy is one step), spawns whose threads cannot start, the
 * collector's path when another collection ran meanwhile, two collectors (gc_mutex serialises
 * them), signal handlers (DW_ACTION is set at a slot's reset and consumed at safepoints), the
 * threads library's interrupt hook and master lock (master_lock.pml checks them above a correct
 * domain lock, which this model checks), and memory orderings.
 */

/* ---- The word ------------------------------------------------------------------------------- */

#define DW_OUTSIDE 1
#define DW_SLEEPER 2
#define DW_INTERRUPT 4
#define DW_ACTION 8
#define DW_FLAGS 15
#define DW_OWNER 240
#define OWNER_BITS(t) ((t) << 4)
#define SELF OWNER_BITS(me)

#ifndef SPURIOUS
#define SPURIOUS 1
#endif
#if !defined(SCENARIO_GC) && !defined(SCENARIO_FORK) && !defined(SCENARIO_SHARED)
#ifndef SCENARIO_BT
#define SCENARIO_BT
#endif
#endif

/* The bounds (see Scenarios above for the defaults of each). */
#ifndef OPS
#if defined(SCENARIO_BT)
#define OPS 3
#else
#define OPS 2
#endif
#endif
#ifndef REQUESTS
#if defined(SCENARIO_BT)
#define REQUESTS 3
#elif defined(SCENARIO_SHARED)
#define REQUESTS 1
#else
#define REQUESTS 2
#endif
#endif

#ifdef SCENARIO_SHARED
/* The collector's own lock (domain 1's) is one that no other thread of this scenario ever wants:
 * its give-back and take in collect are left out (they would only interleave with everything). */
#define COLLECTOR_LOCK_UNCONTENDED
#endif

#define NSLOT 3   /* slots 0, 1, 2 */
#define CHILD 3   /* a forked child's copy of slot 0 */
#define NWORD 4
#define NTHREAD 9 /* thread numbers 1..9; 0 is nobody */
#define NO_SLOT 255

/* The word of a domain that its backup thread serves (backup_thread.cpp, serve_mask). */
#ifdef FAULT_BT_IGNORES_OUTSIDE
#define SERVE DW_INTERRUPT
#else
#define SERVE (DW_OUTSIDE | DW_INTERRUPT)
#endif

byte word[NWORD];

/* ---- Runtime state besides the word ---------------------------------------------------------- */

/* velk_domain_internal::mark (backup_thread.cpp): 0 or DW_OUTSIDE, the domain marked outside managed
 * code from velk_bt_exit_velk to velk_bt_enter_velk, what velk_bt_is_in_blocking_section answers.
 * Written by the domain's own thread (and the resets), read by every give-back. */
byte mark[NWORD];

bool gc_pending;       /* collector.cpp: changed under gc_state_mutex, read anywhere */
bool bt_stop[NWORD];   /* backup_thread.cpp: under bt_mutex */
bool bt_running[NWORD];
bool live[NWORD];      /* domains.cpp: under domains_mutex */

/* ---- Wait queues: futexes and condition variables -------------------------------------------- */

/* waiting_on[t]: the queue that thread t sleeps on, 0 while it runs. */
#define FUTEX_Q(d) (1 + (d))
#define BT_CV_Q(d) (1 + NWORD + (d))
#define GC_DONE_Q (1 + 2 * NWORD)

byte waiting_on[NTHREAD + 1];
byte spurious = SPURIOUS;

/* Wakes one thread queued on q, any one; none if none is. */
#define WAKE_ONE(q) \
  if \
  :: waiting_on[1] == (q) -> waiting_on[1] = 0 \
  :: waiting_on[2] == (q) -> waiting_on[2] = 0 \
  :: waiting_on[3] == (q) -> waiting_on[3] = 0 \
  :: waiting_on[4] == (q) -> waiting_on[4] = 0 \
  :: waiting_on[5] == (q) -> waiting_on[5] = 0 \
  :: waiting_on[6] == (q) -> waiting_on[6] = 0 \
  :: waiting_on[7] == (q) -> waiting_on[7] = 0 \
  :: waiting_on[8] == (q) -> waiting_on[8] = 0 \
  :: waiting_on[9] == (q) -> waiting_on[9] = 0 \
  :: else -> skip \
  fi

#define WAKE_IF(t, q) if :: waiting_on[t] == (q) -> waiting_on[t] = 0 :: else -> skip fi
#define WAKE_ALL(q) \
  WAKE_IF(1, q); WAKE_IF(2, q); WAKE_IF(3, q); WAKE_IF(4, q); WAKE_IF(5, q); \
  WAKE_IF(6, q); WAKE_IF(7, q); WAKE_IF(8, q); WAKE_IF(9, q)

/* A spurious wake-up of the calling thread, while the budget lasts. */
#define SPURIOUS_WAKE spurious > 0 && waiting_on[me] != 0 -> spurious--; waiting_on[me] = 0

/* ---- Ghost state for the properties ---------------------------------------------------------- */

byte holders[NWORD];       /* threads that hold the lock, as each of them sees it (mutex) */
byte owner_thread[NWORD];  /* the thread number of the slot's domain thread (managed) */
bool in_runtime[NWORD];    /* that thread runs the runtime's own code: starting, joining a
                            * collection or stopping (managed) */
bool inside[NWORD];        /* the domain's thread runs managed code: false from its
                            * velk_bt_exit_velk to the take that ends that blocking section
                            * (bt_outside) */
bool let_go[NWORD];        /* the slot's domain gave its lock up for good (slot_reuse) */
bool bt_done[NWORD];       /* the slot's backup thread has returned (its pthread_join) */
bool requests_done[NWORD]; /* the slot's tick has made all its requests (served) */
bool is_bt[NTHREAD + 1];   /* the thread is a backup thread (bt_outside) */
byte collector;            /* the collecting thread, once it has set gc_pending (slot_reuse) */

/* The code's fatal errors: each sets its flag and fails, so that spin's report names it. */
bool already_holds, not_holding, already_outside, not_outside;
#define FATAL(flag) flag = true; assert(!flag)

#define TOOK(d) \
  holders[d]++; \
  assert(holders[d] <= 1); /* mutex */ \
  assert(!is_bt[me] || !inside[d]) /* bt_outside */
#define GAVE(d) holders[d]--

/* ---- locks.cpp ------------------------------------------------------------------------------- */

/* wake_backup_thread(d), guarded by `cond`: Guard(bt_mutex); if bt_running, bt_cv.signal. */
#define WAKE_BACKUP_THREAD(cond, d) \
  atomic { \
    cond -> \
    if \
    :: bt_running[d] -> WAKE_ONE(BT_CV_Q(d)) \
    :: else -> skip \
    fi \
  }

/* locks.cpp futex_wait(d, expected) as acquire_from calls it, guarded by `cond` (the caller's
 * decision to sleep): FUTEX_WAIT on the low half, then, once it returns, acquire_from's
 * relaxed load of the word into seen. */
#ifdef NO_FUTEX_ALIAS
#define FUTEX_ALIKE(d, e) false
#else
#define FUTEX_ALIKE(d, e) ((word[d] & DW_FLAGS) == ((e) & DW_FLAGS))
#endif
inline futex_wait(cond, d, expected) {
  atomic {
    cond ->
    if
    :: word[d] == (expected) -> waiting_on[me] = FUTEX_Q(d)
    :: word[d] != (expected) && FUTEX_ALIKE(d, expected) -> waiting_on[me] = FUTEX_Q(d)
    :: word[d] != (expected) -> skip /* EAGAIN: the word changed, returns at once */
    fi
  };
  if
  :: atomic { waiting_on[me] == 0 -> seen = word[d]; slept = true }
  :: atomic { SPURIOUS_WAKE; seen = word[d]; slept = true }
  fi
}

/* acquire_from(d, seen, mask, want): every take that did not succeed at once. Waits for as long
 * as (word & mask) == want; ok says whether it now holds the lock. */
inline acquire_from(d, mask, want) {
  do
  /* acquire_from: the condition no longer holds: gives up, passing on a wake-up it may have
   * taken from another sleeper (futex_wake_one) */
#ifdef FAULT_GIVE_UP_KEEPS_WAKE
  :: atomic { (seen & (mask)) != (want) -> ok = false; slept = false; seen = 0; break }
#else
  :: atomic {
       (seen & (mask)) != (want) && slept ->
       WAKE_ONE(FUTEX_Q(d));
       ok = false;
       slept = false;
       seen = 0;
       break
     }
  :: atomic { (seen & (mask)) != (want) && !slept -> ok = false; seen = 0; break }
#endif
  /* acquire_from: the lock is free: CAS seen -> (seen & ~DW_OUTSIDE) | self |
   * (slept ? DW_SLEEPER : 0), acquire: every take clears the word's mark (the domain's thread is
   * back in managed code once its own take is made; the ghost inside changes with it) */
  :: atomic {
       (seen & (mask)) == (want) && (seen & DW_OWNER) == 0 ->
       if
       :: word[d] == seen ->
#if defined(FAULT_WOKEN_DROPS_MARK)
          word[d] = (seen & ~DW_OUTSIDE) | SELF;
#else
          word[d] = (seen & ~DW_OUTSIDE) | SELF | (slept -> DW_SLEEPER : 0);
#endif
          TOOK(d);
          if
          :: owner_thread[d] == me -> inside[d] = true
          :: else -> skip
          fi;
          ok = true;
          slept = false;
          seen = 0;
          break
       :: else -> seen = word[d]
       fi
     }
  /* acquire_from: fatal "the calling thread already holds the lock of domain %d" */
  :: atomic {
       (seen & (mask)) == (want) && (seen & DW_OWNER) == SELF ->
       printf("fatal: velk_acquire_domain_lock: the calling thread already holds the lock\n");
       FATAL(already_holds)
     }
#ifdef FAULT_NO_SLEEPER_MARK
  :: futex_wait((seen & (mask)) == (want) && (seen & DW_OWNER) != 0 && (seen & DW_OWNER) != SELF,
                d, seen)
#else
  /* acquire_from: held by another, no mark yet: CAS seen -> seen | DW_SLEEPER, relaxed; on
   * success the wait below, on failure again with the word the CAS saw */
  :: atomic {
       (seen & (mask)) == (want) && (seen & DW_OWNER) != 0 && (seen & DW_OWNER) != SELF &&
       (seen & DW_SLEEPER) == 0 ->
       if
       :: word[d] == seen -> word[d] = seen | DW_SLEEPER; seen = seen | DW_SLEEPER
       :: else -> seen = word[d]
       fi
     }
  /* acquire_from: held by another, marked: futex_wait(d, seen | DW_SLEEPER); slept = true;
   * seen = load */
  :: futex_wait((seen & (mask)) == (want) && (seen & DW_OWNER) != 0 && (seen & DW_OWNER) != SELF &&
                (seen & DW_SLEEPER) != 0, d, seen)
#endif
  od
}

/* release_from(d, seen): every give-back that did not succeed at once. `runtime` says whether
 * the caller is one of the runtime's own (domain_lock_release: the collector, the backup thread, a
 * safepoint, a domain's stop) rather than velk_release_domain_lock. */
inline release_from(d, runtime) {
#ifdef FAULT_RELEASE_STALE_MARK
  atomic { m = mark[d] };
#endif
  do
  /* release_from: fatal "the calling thread does not hold the lock of domain %d" */
  :: atomic {
       (seen & DW_OWNER) != SELF ->
       printf("fatal: velk_release_domain_lock: the calling thread does not hold the lock\n");
       FATAL(not_holding)
     }
  /* release_from: the domain's mark, relaxed load (read again at each try) */
  :: atomic {
       (seen & DW_OWNER) == SELF ->
#if defined(FAULT_RELEASE_DROPS_MARK)
       m = 0
#elif defined(FAULT_RUNTIME_RELEASE_DROPS_MARK)
       m = (runtime -> 0 : mark[d])
#elif defined(FAULT_RELEASE_STALE_MARK)
       skip /* the mark read once, before the loop */
#else
       m = mark[d]
#endif
     };
     /* release_from: CAS seen -> (seen & ~(DW_OWNER | DW_SLEEPER | DW_OUTSIDE)) | mark, release:
      * the give-back sets the cue from the domain's mark, whatever the word had */
     atomic {
       if
       :: word[d] == seen -> word[d] = (seen & ~(DW_OWNER | DW_SLEEPER | DW_OUTSIDE)) | m; GAVE(d); break
       :: else -> seen = word[d]
       fi
     }
  od;
  /* release_from: if the sleeper mark was there, futex_wake_one */
  atomic {
#ifndef FAULT_RELEASE_NO_WAKE
    if
    :: (seen & DW_SLEEPER) != 0 -> WAKE_ONE(FUTEX_Q(d))
    :: else -> skip
    fi;
#endif
    skip
  };
  /* release_from: if the word now shows the domain outside with a request, where it did not show
   * it outside before, wake_backup_thread (the request found no mark to wake it for) */
#ifdef FAULT_RELEASE_NO_BT_WAKE
  skip;
#else
  if
  :: WAKE_BACKUP_THREAD(m != 0 && (seen & (DW_OUTSIDE | DW_INTERRUPT)) == DW_INTERRUPT, d)
  :: atomic { !(m != 0 && (seen & (DW_OUTSIDE | DW_INTERRUPT)) == DW_INTERRUPT) -> skip }
  fi;
#endif
  seen = 0;
  m = 0
}

/* take_lock: domain_lock_acquire and velk_acquire_domain_lock. A relaxed load of the word, then,
 * when it is 0 or DW_OUTSIDE alone, a strong CAS from it to self: acquire_from's CAS from that seen
 * (no sleep yet), and on failure (or when the word holds more) acquire_from goes on from the word
 * seen. So it is the load, then acquire_from (every caller's seen is 0 before). */
inline take_lock(d) {
  atomic { seen = word[d] };
  acquire_from(d, 0, 0);
  ok = false
}

/* domain_lock_release: release_from(d, relaxed load). */
inline domain_lock_release(d) {
  seen = word[d];
  release_from(d, true)
}

/* velk_release_domain_lock. Its strong CAS self -> mark (release), after its load of the mark, is
 * release_from's first try with seen = self, and on failure it calls release_from with the word it
 * saw: so it is release_from from that value. */
inline release_domain_lock(d) {
  seen = SELF;
  release_from(d, false)
}

/* ---- backup_thread.cpp ----------------------------------------------------------------------- */

/* velk_bt_exit_velk, then exit_slowly: the check and the store of the mark, and the look at the
 * owner bits, are one step (the mark is written by the domain's own thread only, which is this one,
 * and the owner bits equal SELF only by its own take: nobody else changes what it looks at; the
 * flags it may also see only choose between its fast and slow paths, which do the same). A holder
 * is done: its give-back marks the word. A caller that does not hold the lock marks the word
 * itself, from the word it loaded. */
inline exit_velk(d) {
  atomic {
    if
    /* exit_slowly: fatal "domain %d is already outside managed code" */
    :: mark[d] != 0 ->
       printf("fatal: velk_bt_exit_velk: the domain is already outside managed code\n");
       FATAL(already_outside)
    /* velk_bt_exit_velk / exit_slowly: the mark set (relaxed store); the caller holds the lock */
    :: mark[d] == 0 && (word[d] & DW_OWNER) == SELF -> mark[d] = DW_OUTSIDE; inside[d] = false
    /* exit_slowly: the mark set; the caller does not hold the lock: the word's relaxed load */
    :: mark[d] == 0 && (word[d] & DW_OWNER) != SELF ->
       mark[d] = DW_OUTSIDE; inside[d] = false; seen = word[d];
#ifdef FAULT_LATE_EXIT_MARK_ONLY
       ok = false
#else
       ok = true
#endif
    fi
  };
  if
  :: ok ->
     ok = false;
     do
     /* exit_slowly: CAS seen -> seen | DW_OUTSIDE (relaxed), unless the word has the mark */
     :: atomic { (seen & DW_OUTSIDE) != 0 -> break }
     :: atomic {
          (seen & DW_OUTSIDE) == 0 ->
          if
          :: word[d] == seen -> word[d] = seen | DW_OUTSIDE; break
          :: else -> seen = word[d]
          fi
        }
     od;
#ifdef FAULT_EXIT_NO_WAKE
     skip
#else
     /* exit_slowly: if the word had a request and no mark, wake_backup_thread */
     if
     :: WAKE_BACKUP_THREAD((seen & (DW_OUTSIDE | DW_INTERRUPT)) == DW_INTERRUPT, d)
     :: atomic { (seen & (DW_OUTSIDE | DW_INTERRUPT)) != DW_INTERRUPT -> skip }
     fi
#endif
  :: else -> skip
  fi;
  seen = 0
}

/* velk_bt_enter_velk, then enter_slowly: the check and the clearing of the mark are one step (the
 * mark is the domain's own thread's). The word is not touched: the take that follows clears its
 * mark. */
inline enter_velk(d) {
  atomic {
    if
    /* enter_slowly: fatal "domain %d is not outside managed code" */
    :: mark[d] == 0 ->
       printf("fatal: velk_bt_enter_velk: the domain is not outside managed code\n");
       FATAL(not_outside)
    /* velk_bt_enter_velk: the mark cleared (relaxed store) */
    :: mark[d] != 0 ->
#ifdef FAULT_ENTER_KEEPS_MARK
       skip
#else
       mark[d] = 0
#endif
    fi
  }
}

/* velk_interrupt_self. */
inline interrupt_self(d) {
#ifdef FAULT_REQUEST_SPLIT
  seen = word[d];
  word[d] = word[d] | DW_INTERRUPT;
#else
  /* velk_interrupt_self: fetch_or DW_INTERRUPT, release, which returns the mark too */
  atomic { seen = word[d]; word[d] = word[d] | DW_INTERRUPT };
#endif
  /* velk_interrupt_self: if the domain was outside, wake_backup_thread */
  if
  :: WAKE_BACKUP_THREAD((seen & DW_OUTSIDE) != 0, d)
  :: atomic { (seen & DW_OUTSIDE) == 0 -> skip }
  fi;
  seen = 0
}

/* The test of backup_thread_main's wait, with bt_mutex just taken: if bt_stop, the loop ends and
 * bt_mutex is released (the thread returns: its join can end); if the word shows the domain
 * outside with a request, bt_mutex is released and the thread goes to take the lock; otherwise
 * bt_cv.wait releases bt_mutex and queues the thread. `next` says which. */
#define BT_STOPS 1
#define BT_SERVES 2
#define BT_SLEEPS 3
#define BT_TEST(d, w) \
  if \
  :: bt_stop[d] -> next = BT_STOPS; bt_done[d] = true \
  :: !bt_stop[d] && ((w) & SERVE) == SERVE -> next = BT_SERVES \
  :: !bt_stop[d] && ((w) & SERVE) != SERVE -> next = BT_SLEEPS; waiting_on[me] = BT_CV_Q(d) \
  fi

/* backup_thread_main: bt_mutex.lock, then the loop's test, in one step (bt_mutex is taken with
 * the look at the word it guards the wait for). */
#ifdef FAULT_BT_TEST_UNLOCKED
#define BT_LOCK_AND_TEST(cond, d) \
  atomic { cond -> seen = word[d] }; \
  atomic { BT_TEST(d, seen); seen = 0 }
#else
#define BT_LOCK_AND_TEST(cond, d) atomic { cond -> BT_TEST(d, word[d]) }
#endif

proctype backup_thread(byte d; byte me) {
  byte seen;
  byte m;
  bool ok;
  bool slept;
  byte next;
  BT_LOCK_AND_TEST(true, d);
  do
  /* bt_cv.wait returns (woken, or spuriously) and takes bt_mutex back; the while loop tests
   * again */
  :: BT_LOCK_AND_TEST(next == BT_SLEEPS && waiting_on[me] == 0, d)
  :: atomic { next == BT_SLEEPS && SPURIOUS_WAKE }
  :: atomic { next == BT_STOPS -> break }
  /* domain_lock_acquire_while(d, serve_mask, serve_mask): relaxed load, then acquire_from */
  :: atomic { next == BT_SERVES -> seen = word[d]; slept = false; next = 0 };
     acquire_from(d, SERVE, SERVE);
     if
     :: atomic { !ok -> skip }
     /* backup_thread_main: fetch_and ~DW_INTERRUPT, acquire: the request is consumed; the hook
      * (the threads library's returns at once on the backup thread); domain_lock_release */
     :: atomic { ok -> ok = false; word[d] = word[d] & ~DW_INTERRUPT };
        domain_lock_release(d)
     fi;
#ifdef FAULT_BT_WAITS_AFTER_SERVING
     atomic { next = BT_SLEEPS; waiting_on[me] = BT_CV_Q(d) } /* waits without a test */
#else
     BT_LOCK_AND_TEST(true, d) /* bt_mutex.lock, and the loop's test */
#endif
  od
}

/* start_backup_thread: Guard(bt_mutex); bt_stop = false; pthread_create; bt_running = true. */
inline start_backup_thread(d, t) {
  atomic {
    bt_stop[d] = false;
    bt_done[d] = false;
    is_bt[t] = true;
    run backup_thread(d, t);
    bt_running[d] = true
  }
}

/* stop_backup_thread: bt_stop and the signal under bt_mutex; the join if it was running; then
 * bt_running = false under bt_mutex. Also where the ghost let_go is set: the last give-back has
 * just been made. */
inline stop_backup_thread(d) {
  atomic { let_go[d] = true; ok = bt_running[d]; bt_stop[d] = true; WAKE_ONE(BT_CV_Q(d)) };
  atomic { (!ok || bt_done[d]) -> bt_running[d] = false; ok = false } /* pthread_join; Guard */
}

/* ---- blocking.cpp ---------------------------------------------------------------------------- */

/* join_pending_collection. */
inline join_pending_collection(d) {
  do
  /* while (gc_pending.load(acquire)): give the lock up */
  :: atomic { gc_pending -> in_runtime[d] = true };
     domain_lock_release(d);
     /* Guard(gc_state_mutex); while (gc_pending) gc_done_cv.wait: each test, with the mutex
      * taken (at first, or back from the wait), and the wait or the unlock, is one step */
     do
     :: atomic {
          waiting_on[me] == 0 ->
          if
          :: gc_pending -> waiting_on[me] = GC_DONE_Q
          :: else -> break
          fi
        }
     :: atomic { SPURIOUS_WAKE }
     od;
     take_lock(d) /* domain_lock_acquire */
  :: atomic { !gc_pending -> in_runtime[d] = false; break }
  od
}

/* allocation_safepoint, then safepoint's actions. The load that tests a request and the
 * fetch_and that consumes it are one step: only a holder of the lock clears either bit, so the bit
 * stays set between them, and a request made between them is consumed with it, as here. */
inline safepoint(d) {
  if
  :: atomic { gc_pending -> skip }; join_pending_collection(d)
  :: atomic { !gc_pending -> skip }
  fi;
  /* allocation_safepoint: if the word has DW_INTERRUPT, fetch_and ~DW_INTERRUPT (acquire), hook */
  atomic { word[d] = word[d] & ~DW_INTERRUPT };
  /* safepoint: if the word has DW_ACTION, fetch_and ~DW_ACTION (acquire), signal handlers */
  atomic { word[d] = word[d] & ~DW_ACTION }
}

/* velk_enter_blocking_section up to its hook: the fast test (the word is the caller's plain
 * hold, no collection pending), or enter_by_safepoint's safepoint. The test's two relaxed loads
 * are one step: a change between them is reached as well before or after the step. */
inline enter_blocking_section(d) {
  if
  :: atomic { word[d] == SELF && !gc_pending -> skip }
  :: atomic { word[d] != SELF || gc_pending -> skip }; safepoint(d)
  fi
}

/* A blocking section that marks the domain outside: the default hooks, or the threads library's
 * when no other thread waits (st_bt_lock_release(false) sets the mark, st_bt_lock_acquire finds
 * it). With `wait_served`, the system call ends only once every request has been served. The
 * give-back marks the word (the exit only marks the domain), the take clears it (the entry only
 * clears the domain's mark). */
inline blocking_section_marked(d, wait_served) {
  enter_blocking_section(d);
  exit_velk(d);           /* the enter hook: velk_bt_exit_velk */
  release_domain_lock(d); /* the enter hook: velk_release_domain_lock */
  if
  :: wait_served -> (requests_done[d] && (word[d] & DW_INTERRUPT) == 0)
  :: !wait_served
  fi;
  enter_velk(d);          /* the leave hook: velk_bt_enter_velk */
  take_lock(d)            /* the leave hook: velk_acquire_domain_lock */
}

/* The same calls in another order that the interface allows: the lock given back first, then the
 * domain marked by a thread that no longer holds it (exit_slowly marks the word itself, held by
 * another thread or not). */
inline blocking_section_marked_late(d, wait_served) {
  enter_blocking_section(d);
  release_domain_lock(d); /* velk_release_domain_lock */
  exit_velk(d);           /* velk_bt_exit_velk, without the lock */
  if
  :: wait_served -> (requests_done[d] && (word[d] & DW_INTERRUPT) == 0)
  :: !wait_served
  fi;
  enter_velk(d);          /* velk_bt_enter_velk */
  take_lock(d)            /* velk_acquire_domain_lock */
}

/* A blocking section whose thread hands the domain to another thread of the threads library that
 * waits for the master lock (st_bt_lock_release(true): no mark), which takes the domain lock as
 * its st_masterlock_acquire ends (no mark to clear: no velk_bt_enter_velk). The threads of one
 * domain hold its lock one at a time (master_lock.pml checks that), so one thread number stands
 * for all of them here. */
inline blocking_section_handed_over(d) {
  enter_blocking_section(d);
  release_domain_lock(d); /* st_masterlock_release: velk_release_domain_lock */
  take_lock(d)            /* st_masterlock_acquire: velk_acquire_domain_lock */
}

/* `count` operations of a running domain's thread. */
inline run_operations(d, count) {
  n = count;
  do
  :: n > 0 -> n--; safepoint(d)
  :: n > 0 -> n--; blocking_section_marked(d, false)
  :: n > 0 -> n--; blocking_section_marked(d, true)
  :: n > 0 -> n--; blocking_section_handed_over(d)
  :: n > 0 -> n--; blocking_section_marked_late(d, false)
  :: n > 0 -> n--; blocking_section_marked_late(d, true)
  :: n == 0 -> break
  od
}

/* A tick: velk_interrupt_self `count` times. */
proctype tick(byte d; byte me; byte count) {
  byte seen;
  byte n = count;
  do
  :: n > 0 -> n--; interrupt_self(d)
  :: atomic { n == 0 -> requests_done[d] = true; break }
  od
}

/* ---- collector.cpp --------------------------------------------------------------------------- */

/* The thread of slot s runs no managed code: it is none, the caller, or it does not hold its own
 * lock, or it holds it to start, join a collection or stop. */
#define NOT_RUNNING(s) \
  (owner_thread[s] == 0 || owner_thread[s] == me || \
   (word[s] & DW_OWNER) != OWNER_BITS(owner_thread[s]) || in_runtime[s])

/* collect(s, request, forced) by the thread of domain d, which holds its lock. */
inline collect(d) {
#ifndef COLLECTOR_LOCK_UNCONTENDED
  domain_lock_release(d); /* collect: domain_lock_release(self), then gc_mutex.lock */
#endif
  /* collect: Guard(gc_state_mutex); gc_pending = true; then live_domain_ids under domains_mutex.
   * One step: a thread that sees gc_pending set joins the collection, and changes no slot until
   * its end, so no slot changes between the two because of the first. */
  atomic {
    gc_pending = true;
    collector = me;
    listed = (live[0] -> 1 : 0) | (live[1] -> 2 : 0) | (live[2] -> 4 : 0)
#ifdef COLLECTOR_LOCK_UNCONTENDED
    ; listed = listed & ~(1 << d)
#endif
  };
  /* collect: domain_lock_acquire of every listed domain, ascending */
  i = 0;
  do
  :: atomic { i < NSLOT && (listed & (1 << i)) == 0 -> i++ }
  :: atomic { i < NSLOT && (listed & (1 << i)) != 0 -> skip }; take_lock(i); i++
  :: atomic { i == NSLOT -> i = 0; break }
  od;
  /* collect: the copy, under domains_mutex and heap_mutex */
  atomic {
    /* mutex: still the holder of every listed lock */
    assert((listed & 1) == 0 || (word[0] & DW_OWNER) == SELF);
    assert((listed & 2) == 0 || (word[1] & DW_OWNER) == SELF);
    assert((listed & 4) == 0 || (word[2] & DW_OWNER) == SELF);
    /* managed: a domain's thread that holds its own lock is starting, joining or stopping */
    assert(NOT_RUNNING(0));
    assert(NOT_RUNNING(1));
    assert(NOT_RUNNING(2))
  };
  /* collect: Guard(gc_state_mutex); gc_pending = false; gc_done_cv.broadcast */
  atomic { gc_pending = false; WAKE_ALL(GC_DONE_Q) };
  /* collect: domain_lock_release of the others, keeping its own; gc_mutex.unlock */
  do
  :: atomic { i < NSLOT && ((listed & (1 << i)) == 0 || i == d) -> i++ }
  :: atomic { i < NSLOT && (listed & (1 << i)) != 0 && i != d -> skip }; domain_lock_release(i); i++
  :: atomic { i == NSLOT -> i = 0; listed = 0; break }
  od
}

/* ---- domains.cpp ----------------------------------------------------------------------------- */

/* domain_thread_main up to the closure: the first take, and a pending collection. */
inline start_domain(d) {
  take_lock(d); /* domain_thread_main: domain_lock_acquire */
#ifdef FAULT_START_NO_JOIN
  in_runtime[d] = false
#else
  join_pending_collection(d)
#endif
}

/* domain_thread_main after the stop hook: the last give-back, the backup thread's stop, the slot
 * not live. */
inline stop_domain(d) {
#ifdef FAULT_LIVE_BEFORE_STOP
  atomic { live[d] = false; in_runtime[d] = true };
#endif
  /* domain_thread_main: domain_lock_release (its load, then release_from), the last give-back */
  atomic { seen = word[d]; in_runtime[d] = true };
  release_from(d, true);
  stop_backup_thread(d); /* domain_thread_main: stop_backup_thread */
#ifndef FAULT_LIVE_BEFORE_STOP
  live[d] = false         /* domain_thread_main: live = false under domains_mutex */
#endif
}

/* A spawned domain's own thread. */
proctype domain_thread(byte d; byte me) {
  byte seen;
  byte m;
  bool ok;
  bool slept;
  start_domain(d);
  stop_domain(d)
}

/* reset_slot, under domains_mutex, the slot not live. */
inline reset_slot(d) {
  /* slot_reuse: nothing of the previous domain uses the lock any more; if anyone holds it, it is
   * the collector, which listed the slot while its domain was live */
  assert(let_go[d] && bt_done[d]);
  assert((word[d] & DW_OWNER) == 0 || (word[d] & DW_OWNER) == OWNER_BITS(collector));
#ifdef FAULT_RESET_WIPES_OWNER
  word[d] = DW_ACTION;
#else
  /* reset_slot: the word's mark and the requests go, the owner and sleeper bits stay; actions
   * pending */
  word[d] = (word[d] & (DW_OWNER | DW_SLEEPER)) | DW_ACTION;
#endif
  mark[d] = 0; /* reset_slot: the domain's mark */
  bt_stop[d] = false;
  bt_running[d] = false;
  inside[d] = true;
  let_go[d] = false
}

/* velk_domain_spawn from a running domain's thread: the lowest free slot, if any, gets a domain
 * whose thread is number t and whose backup thread is number bt. */
inline spawn(t, bt) {
  /* velk_domain_spawn: under domains_mutex, the lowest slot not live; reset_slot; live = true */
  atomic {
    if
    :: !live[0] -> slot = 0
    :: live[0] && !live[1] -> slot = 1
    :: live[0] && live[1] && !live[2] -> slot = 2
    :: else -> slot = NO_SLOT /* velk_failwith: the maximum number of domains is running */
    fi;
    if
    :: slot != NO_SLOT ->
       reset_slot(slot);
       live[slot] = true;
       owner_thread[slot] = t;
       in_runtime[slot] = true
    :: else -> skip
    fi
  };
  if
  :: slot != NO_SLOT ->
     start_backup_thread(slot, bt); /* velk_domain_spawn: start_backup_thread */
     run domain_thread(slot, t)     /* velk_domain_spawn: pthread_create(domain_thread_main) */
  :: else -> skip
  fi;
  slot = 0
}

/* ---- The scenarios --------------------------------------------------------------------------- */

#if defined(SCENARIO_GC)

/* Threads: 1, 2, 3 the threads of domains 0, 1, 2, and 4 the spawned domain's; 5, 6, 7, 8 their
 * backup threads; 9 domain 1's tick. */

proctype collecting_domain() {
  byte me = 1;
  byte seen;
  byte m;
  bool ok;
  bool slept;
  byte listed;
  byte i;
  collect(0)
}

proctype stopping_domain() {
  byte me = 2;
  byte seen;
  byte m;
  bool ok;
  bool slept;
  start_domain(1);
  if
  :: true
  :: true -> blocking_section_marked(1, false)
  fi;
  stop_domain(1)
}

proctype spawning_domain() {
  byte me = 3;
  byte seen;
  byte m;
  bool ok;
  bool slept;
  byte slot;
  start_domain(2);
  spawn(4, 8);
  safepoint(2);
  stop_domain(2)
}

init {
  atomic {
    /* velk_runtime_init and two spawns: slots 0, 1, 2 live with their backup threads; domain 0's
     * thread holds its lock and runs managed code, the two others are about to start. */
    word[0] = OWNER_BITS(1) | DW_ACTION;
    word[1] = DW_ACTION;
    word[2] = DW_ACTION;
    holders[0] = 1;
    owner_thread[0] = 1;
    owner_thread[1] = 2;
    owner_thread[2] = 3;
    in_runtime[1] = true;
    in_runtime[2] = true;
    inside[0] = true;
    inside[1] = true;
    inside[2] = true;
    live[0] = true;
    live[1] = true;
    live[2] = true;
    bt_running[1] = true;
    is_bt[6] = true;
    run backup_thread(1, 6);
    run collecting_domain();
    run stopping_domain();
    run spawning_domain()
  }
}

#elif defined(SCENARIO_FORK)

/* Threads: 1 domain 0's thread, 2 its backup thread, 3 its tick; in the child the forking thread
 * goes on as 4 (the owner bits renamed with it), and 5 is the child's tick. */

/* The parent's threads and the child share nothing but the spurious wake-up budget, so the child
 * runs once the parent's threads have ended: every order of the two is the same to each. */
bool parent_ended;

proctype fork_child(byte d; byte me) {
  byte seen;
  byte m;
  bool ok;
  bool slept;
  /* domain_after_fork_child: bt_cv made anew, no backup thread, no request of the parent's */
  atomic {
    parent_ended ->
    bt_running[d] = false;
    bt_stop[d] = false;
    word[d] = word[d] & ~DW_INTERRUPT
  };
  /* velk_thread_reinitialize: velk_reset_domain_lock (fetch_and DW_ACTION, and the domain's
   * mark cleared: the child has one thread, so the two are one step) */
  atomic {
#ifdef FAULT_FORK_KEEPS_OWNER
    word[d] = word[d] & (DW_ACTION | DW_OWNER);
#else
    word[d] = word[d] & DW_ACTION;
#endif
    mark[d] = 0;
    holders[d] = 0
  };
  take_lock(d); /* velk_thread_reinitialize: velk_acquire_domain_lock */
  run tick(d, 5, 1); /* a thread created in the child starts a tick of its own */
  blocking_section_marked(d, false);
  requests_done[d];
  safepoint(d);
  assert((word[d] & DW_INTERRUPT) == 0) /* served: at the next safepoint, without a backup thread */
}

/* velk_fork, between the refusal test and the return: gc_mutex and bt_mutex (then the others)
 * across fork(), which copies the parent into the child at this instant, with the forking thread
 * alone. The forking thread holds the domain lock, so the child's owner bits are its own. */
inline fork_domain(d) {
  atomic {
    word[CHILD] = (word[d] & DW_FLAGS) | OWNER_BITS(4);
    mark[CHILD] = mark[d];
    bt_running[CHILD] = bt_running[d];
    bt_stop[CHILD] = bt_stop[d];
    holders[CHILD] = 1;
    inside[CHILD] = true;
    owner_thread[CHILD] = 4;
    run fork_child(CHILD, 4)
  }
}

proctype forking_domain() {
  byte me = 1;
  byte seen;
  byte m;
  bool ok;
  bool slept;
  byte n;
  run_operations(0, 1);
  fork_domain(0);
  run_operations(0, 1);
  stop_domain(0);
  atomic { requests_done[0] -> parent_ended = true }
}

init {
  atomic {
    word[0] = OWNER_BITS(1) | DW_ACTION;
    holders[0] = 1;
    owner_thread[0] = 1;
    inside[0] = true;
    live[0] = true;
    bt_running[0] = true;
    is_bt[2] = true;
    run backup_thread(0, 2);
    run tick(0, 3, REQUESTS);
    run forking_domain()
  }
}

#else /* SCENARIO_BT (the default) and SCENARIO_SHARED */

/* Threads: 1 domain 0's thread, 2 its backup thread, 3 its tick; 4 domain 1's thread, the
 * collector. */

proctype running_domain() {
  byte me = 1;
  byte seen;
  byte m;
  bool ok;
  bool slept;
  byte n;
  run_operations(0, OPS);
  requests_done[0];
  safepoint(0);
  assert((word[0] & DW_INTERRUPT) == 0); /* served: at the holder's next safepoint */
  stop_domain(0)
}

proctype collecting_domain() {
  byte me = 4;
  byte seen;
  byte m;
  bool ok;
  bool slept;
  byte listed;
  byte i;
  collect(1)
}

init {
  atomic {
    word[0] = OWNER_BITS(1) | DW_ACTION;
    word[1] = OWNER_BITS(4);
    holders[0] = 1;
    holders[1] = 1;
    owner_thread[0] = 1;
    owner_thread[1] = 4;
    inside[0] = true;
    inside[1] = true;
    live[0] = true;
    live[1] = true;
    bt_running[0] = true;
    is_bt[2] = true;
    run backup_thread(0, 2);
    run tick(0, 3, REQUESTS);
    run running_domain();
#ifdef SCENARIO_SHARED
    run collecting_domain()
#endif
  }
}

#endif

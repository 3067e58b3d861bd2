// SPDX-License-Identifier: MIT
// The POSIX layer: master lock, one-shot events, thread-specific data, OS threads.
// The design of the master lock is described at its structure in posix.h.
#include "posix.h"

#include <errno.h>
#include <time.h>

#include "velk/runtime.h"

// ---- Master lock -----------------------------------------------------------------------

st_retcode st_masterlock_init(st_masterlock *m) {
  if (!m->init) {
    int rc = pthread_mutex_init(&m->lock, nullptr);
    if (rc != 0)
      return rc;
    rc = pthread_cond_init(&m->is_free, nullptr);
    if (rc != 0) {
      pthread_mutex_destroy(&m->lock);
      return rc;
    }
    m->init = true;
  }
  m->busy = true;
  // Release: pairs with the acquire loads of waiters by the domain's later holders.
  m->waiters.store(0, std::memory_order_release);
  VELK_PERTURB(ML_INIT);
  return 0;
}

void st_bt_lock_acquire() {
  VELK_PERTURB(ML_BT_ACQUIRE);
  if (velk_bt_is_in_blocking_section() != 0)
    velk_bt_enter_velk();
  velk_acquire_domain_lock();
}

void st_bt_lock_release(bool other_threads_waiting) {
  // With a waiter the domain stays marked as running managed code: the waiter takes it over
  // directly, and the runtime's backup thread has nothing to serve in between.
  VELK_PERTURB(ML_BT_RELEASE);
  if (!other_threads_waiting && velk_bt_is_in_blocking_section() == 0)
    velk_bt_exit_velk();
  velk_release_domain_lock();
}

// The wait of an acquisition that found the lock busy, with the mutex held: returns once `busy`
// is clear. Timed, it returns when it found the lock held (CLOCK_MONOTONIC, ns). Out of line, so
// that the free lock's path keeps no registers of its own across its calls: a wait sleeps anyway.
template <bool timed> [[gnu::noinline]] static uint64_t wait_until_free(st_masterlock *m) {
  uint64_t found_held = 0;
  if constexpr (timed) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    found_held = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  }
  while (m->busy) {
    VELK_PERTURB(ML_COUNT);
    m->waiters.fetch_add(1, std::memory_order_seq_cst);
    VELK_PERTURB(ML_WAIT);
    pthread_cond_wait(&m->is_free, &m->lock);
    VELK_PERTURB(ML_WOKEN);
    m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
  return found_held;
}

template <bool timed> static inline uint64_t acquire(st_masterlock *m) {
  VELK_PERTURB(ML_ACQUIRE);
  pthread_mutex_lock(&m->lock);
  uint64_t found_held = 0;
  if (m->busy)
    found_held = wait_until_free<timed>(m);
  m->busy = true;
  VELK_PERTURB(ML_BUSY);
  // Under the mutex: busy was clear, so no thread of the library holds the domain lock.
  st_bt_lock_acquire();
  VELK_PERTURB(ML_HELD);
  pthread_mutex_unlock(&m->lock);
  return found_held;
}

void st_masterlock_acquire(st_masterlock *m) {
  acquire<false>(m);
}

uint64_t st_masterlock_acquire_timed(st_masterlock *m) {
  return acquire<true>(m);
}

void st_masterlock_release(st_masterlock *m) {
  VELK_PERTURB(ML_RELEASE);
  pthread_mutex_lock(&m->lock);
  VELK_PERTURB(ML_RELEASING);
  m->busy = false;
  st_bt_lock_release(st_masterlock_waiters(m) != 0);
  VELK_PERTURB(ML_SIGNAL);
  pthread_cond_signal(&m->is_free);
  pthread_mutex_unlock(&m->lock);
  VELK_PERTURB(ML_RELEASED);
}

void st_thread_yield(st_masterlock *m) {
  VELK_PERTURB(YIELD_LOCK);
  pthread_mutex_lock(&m->lock);
  VELK_PERTURB(YIELD_TEST);
  // The unlocked test of the caller may be stale; this one, under the mutex, decides.
  if (st_masterlock_waiters(m) == 0) {
    pthread_mutex_unlock(&m->lock);
    return;
  }
  VELK_PERTURB(YIELD_HANDING);
  m->busy = false;
  m->waiters.fetch_add(1, std::memory_order_seq_cst);
  VELK_PERTURB(YIELD_SIGNAL);
  pthread_cond_signal(&m->is_free);
  VELK_PERTURB(YIELD_RELEASE_DL);
  // The domain stays marked as running managed code: a waiter takes it over at once.
  velk_release_domain_lock();
  do {
    VELK_PERTURB(YIELD_WAIT);
    pthread_cond_wait(&m->is_free, &m->lock);
    VELK_PERTURB(YIELD_WOKEN);
  } while (m->busy);
  m->busy = true;
  m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  velk_acquire_domain_lock();
  VELK_PERTURB(YIELD_HELD);
  pthread_mutex_unlock(&m->lock);
}

bool st_thread_yield_observed(st_masterlock *m, void (*giving)(void *), void (*given)(void *),
                              void *arg) {
  VELK_PERTURB(YIELD_LOCK);
  pthread_mutex_lock(&m->lock);
  VELK_PERTURB(YIELD_TEST);
  if (st_masterlock_waiters(m) == 0) {
    pthread_mutex_unlock(&m->lock);
    return false;
  }
  giving(arg);
  VELK_PERTURB(YIELD_HANDING);
  m->busy = false;
  pthread_cond_signal(&m->is_free);
  VELK_PERTURB(YIELD_RELEASE_DL);
  // A waiter takes the domain over at once: it stays marked as running managed code.
  velk_release_domain_lock();
  pthread_mutex_unlock(&m->lock);
  given(arg);
  VELK_PERTURB(ML_ACQUIRE);
  pthread_mutex_lock(&m->lock);
  // Not counted in `waiters` while it was away, this thread now waits as any waiter does, and
  // at least once while somebody else is counted: the waiter its signal woke has the lock first.
  if (m->busy || st_masterlock_waiters(m) != 0) {
    VELK_PERTURB(ML_COUNT);
    m->waiters.fetch_add(1, std::memory_order_seq_cst);
    do {
      VELK_PERTURB(ML_WAIT);
      pthread_cond_wait(&m->is_free, &m->lock);
    } while (m->busy);
    m->waiters.fetch_sub(1, std::memory_order_seq_cst);
    VELK_PERTURB(ML_WOKEN);
  }
  m->busy = true;
  VELK_PERTURB(ML_BUSY);
  // A release made while this thread was away, with nobody counted, may have marked the domain
  // as outside managed code: take the domain lock as an acquisition does.
  st_bt_lock_acquire();
  VELK_PERTURB(YIELD_RETAKEN);
  pthread_mutex_unlock(&m->lock);
  return true;
}

// ---- One-shot events ----------------------------------------------------------------------

st_retcode st_event_create(st_event *res) {
  auto e = static_cast<st_event>(velk_stat_alloc_noexc(sizeof(st_event_struct)));
  if (e == nullptr)
    return ENOMEM;
  int rc = pthread_mutex_init(&e->lock, nullptr);
  if (rc != 0) {
    velk_stat_free(e);
    return rc;
  }
  rc = pthread_cond_init(&e->triggered, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&e->lock);
    velk_stat_free(e);
    return rc;
  }
  e->status = false;
  *res = e;
  return 0;
}

st_retcode st_event_destroy(st_event e) {
  int rc1 = pthread_mutex_destroy(&e->lock);
  int rc2 = pthread_cond_destroy(&e->triggered);
  velk_stat_free(e);
  return rc1 != 0 ? rc1 : rc2;
}

st_retcode st_event_trigger(st_event e) {
  VELK_PERTURB(EV_TRIGGER);
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0)
    return rc;
  e->status = true;
  rc = pthread_mutex_unlock(&e->lock);
  if (rc != 0)
    return rc;
  VELK_PERTURB(EV_BROADCAST);
  return pthread_cond_broadcast(&e->triggered);
}

st_retcode st_event_wait(st_event e) {
  VELK_PERTURB(EV_WAIT);
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0)
    return rc;
  while (!e->status) {
    VELK_PERTURB(EV_SLEEP);
    rc = pthread_cond_wait(&e->triggered, &e->lock);
    VELK_PERTURB(EV_WOKEN);
    if (rc != 0) {
      // The caller raises; it must not leave the event locked for the trigger and other joins.
      pthread_mutex_unlock(&e->lock);
      return rc;
    }
  }
  return pthread_mutex_unlock(&e->lock);
}

void st_event_reinit(st_event e) {
  pthread_mutex_init(&e->lock, nullptr);
  pthread_cond_init(&e->triggered, nullptr);
}

// ---- Thread-specific data and OS threads ---------------------------------------------------

st_retcode st_tls_newkey(st_tlskey *key) {
  return pthread_key_create(key, nullptr);
}

void st_tls_delete(st_tlskey key) {
  pthread_key_delete(key);
}

st_retcode st_thread_create(st_thread_id *res, void *(*fn)(void *), void *arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (res == nullptr)
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thr;
  int rc = pthread_create(&thr, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (res != nullptr)
    *res = thr;
  return rc;
}

void st_thread_join(st_thread_id thr) {
  pthread_join(thr, nullptr);
}

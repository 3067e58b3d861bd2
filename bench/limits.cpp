// SPDX-License-Identifier: MIT
// The limits: each velk workload written again with bare pthreads, the same shape of lock and
// the same waits, and nothing of the runtime or the library (but for the domain in the limit of
// a domain's spawn and join, which that workload is made of).
//
// A hand-over of the master lock is bounded by three locks. The condvar lock is the master
// lock's own shape: a busy flag under a mutex, and a condition variable signalled when it is
// cleared. The nested condvar locks are the design as a whole: the master lock with a second
// lock of the same shape, standing for the runtime's domain lock, taken and given back under
// the first one's mutex, as the master lock takes and gives back the domain lock. The
// compare-and-swap lock is the floor: one atomic operation to take it and one to give it back
// when nobody waits, and a futex for its waiters.
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "bench.hpp"
#include "end_event.hpp"

namespace vb {

namespace {

void futex_wait(std::atomic<uint32_t> *word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}
void futex_wake(std::atomic<uint32_t> *word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
          0);
}

// A lock with no work of its own: the condvar lock with it is the plain one.
struct NoInnerLock {
  void acquire() {}
  void release() {}
};

// A busy flag under a mutex, and a condition variable signalled when it is cleared. The inner
// lock is taken right after busy is set and given back right after it is cleared, both under
// the mutex, as the master lock takes and gives back the domain lock. Lock order: the mutex,
// then the inner lock; the inner lock is only waited for by the thread that has just set busy,
// so it never waits for anybody.
template <class Inner> class CondvarLockOver {
public:
  void acquire() {
    pthread_mutex_lock(&mutex_);
    while (busy_)
      pthread_cond_wait(&is_free_, &mutex_);
    busy_ = true;
    inner_.acquire();
    pthread_mutex_unlock(&mutex_);
  }
  void release() {
    pthread_mutex_lock(&mutex_);
    busy_ = false;
    inner_.release();
    pthread_cond_signal(&is_free_);
    pthread_mutex_unlock(&mutex_);
  }

private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t is_free_ = PTHREAD_COND_INITIALIZER;
  bool busy_ = false;
  Inner inner_;
};

using CondvarLock = CondvarLockOver<NoInnerLock>;
using NestedCondvarLock = CondvarLockOver<CondvarLock>;

// 0: free; 1: held, nobody waits; 2: held, somebody may wait (it sleeps on the word).
class CasLock {
public:
  void acquire() {
    uint32_t seen = 0;
    // Acquire: pairs with the release exchange of the previous holder.
    if (state_.compare_exchange_strong(seen, 1, std::memory_order_acquire))
      return;
    if (seen != 2)
      seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      futex_wait(&state_, 2);
      seen = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void release() {
    // Release: pairs with the next holder's acquiring exchange.
    if (state_.exchange(0, std::memory_order_release) == 2)
      futex_wake(&state_, 1);
  }

private:
  std::atomic<uint32_t> state_{0};
};

} // namespace

// ---- One thread, nobody waiting ----------------------------------------------------------

template <class Lock> void limit_uncontended(benchmark::State &state) {
  Lock lock;
  lock.acquire();
  for (auto _ : state) {
    lock.release();
    lock.acquire();
  }
  lock.release();
}

void BM_Limit_CondvarLock_Uncontended(benchmark::State &state) {
  limit_uncontended<CondvarLock>(state);
}
void BM_Limit_NestedCondvarLocks_Uncontended(benchmark::State &state) {
  limit_uncontended<NestedCondvarLock>(state);
}
void BM_Limit_CasLock_Uncontended(benchmark::State &state) {
  limit_uncontended<CasLock>(state);
}

// ---- Two threads passing the turn ----------------------------------------------------------

// Two threads pass the turn back and forth through one mutex and condition variable, as two
// velk threads pass the master lock with yields; with an inner lock, each gives the inner lock
// back before it waits and takes it again once its turn came, under the mutex, as a yield
// gives back and takes again the domain lock. One iteration is two hand-overs.
namespace {
template <class Inner> struct PingPong {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
  int turn = 0; // the thread that may go on: 0 the benchmark's, 1 the partner
  bool stop = false;
  Inner inner;

  // The caller has the turn: give it to `other` and wait until it comes back; false if it came
  // back with the stop.
  bool pass(int self, int other) {
    pthread_mutex_lock(&mutex);
    turn = other;
    pthread_cond_signal(&turn_changed);
    inner.release();
    do
      pthread_cond_wait(&turn_changed, &mutex);
    while (turn != self);
    const bool go_on = !stop;
    if (go_on)
      inner.acquire();
    pthread_mutex_unlock(&mutex);
    return go_on;
  }

  static void *partner(void *arg) {
    auto *p = static_cast<PingPong *>(arg);
    pthread_mutex_lock(&p->mutex);
    while (p->turn != 1)
      pthread_cond_wait(&p->turn_changed, &p->mutex);
    p->inner.acquire();
    pthread_mutex_unlock(&p->mutex);
    while (p->pass(1, 0)) {
    }
    return nullptr;
  }

  // The benchmark's thread, which has the turn, lets the partner end.
  void finish() {
    pthread_mutex_lock(&mutex);
    stop = true;
    turn = 1;
    pthread_cond_signal(&turn_changed);
    inner.release();
    pthread_mutex_unlock(&mutex);
  }
};

// The floor of a hand-over: the turn is one word, and each thread sleeps on it in the kernel.
struct FutexPingPong {
  std::atomic<uint32_t> turn{0};
  std::atomic<bool> stop{false};
  NoInnerLock inner;

  bool pass(uint32_t self, uint32_t other) {
    // Release: pairs with the other thread's acquire load of the turn.
    turn.store(other, std::memory_order_release);
    futex_wake(&turn, 1);
    while (turn.load(std::memory_order_acquire) != self)
      futex_wait(&turn, other);
    return !stop.load(std::memory_order_acquire);
  }
  static void *partner(void *arg) {
    auto *p = static_cast<FutexPingPong *>(arg);
    while (p->turn.load(std::memory_order_acquire) != 1)
      futex_wait(&p->turn, 0);
    while (p->pass(1, 0)) {
    }
    return nullptr;
  }
  void finish() {
    // Before the turn's release store, which publishes it.
    stop.store(true, std::memory_order_relaxed);
    turn.store(1, std::memory_order_release);
    futex_wake(&turn, 1);
  }
};

template <class P> void limit_ping_pong(benchmark::State &state) {
  P p;
  p.inner.acquire();
  pthread_t partner;
  pthread_create(&partner, nullptr, P::partner, &p);
  int64_t t0 = now_ns();
  for (auto _ : state)
    p.pass(0, 1);
  int64_t took = now_ns() - t0;
  p.finish();
  pthread_join(partner, nullptr);
  state.counters["ns_per_handover"] = double(took) / (double(state.iterations()) * 2);
}
} // namespace

void BM_Limit_CondvarPingPong(benchmark::State &state) {
  limit_ping_pong<PingPong<NoInnerLock>>(state);
}
void BM_Limit_NestedCondvarPingPong(benchmark::State &state) {
  limit_ping_pong<PingPong<CondvarLock>>(state);
}
void BM_Limit_FutexPingPong(benchmark::State &state) {
  limit_ping_pong<FutexPingPong>(state);
}

// ---- Several threads, each taking and giving back the lock -------------------------------------

namespace {
template <class Lock> struct Contended {
  static inline Lock lock;
  static inline ContendedRun run;
};

template <class Lock> void limit_contended(benchmark::State &state) {
  ContendedRun &run = Contended<Lock>::run;
  Lock &lock = Contended<Lock>::lock;
  if (state.thread_index() == 0)
    run.reset(state.threads());
  int64_t n = 0;
  for (auto _ : state) {
    lock.acquire();
    run.held(state);
    lock.release();
    run.progress(state, ++n);
  }
  int64_t end = now_ns();
  if (state.thread_index() != 0) {
    run.left.fetch_add(1);
    return;
  }
  while (run.left.load() != state.threads() - 1)
    sched_yield();
  run.report(state, end);
}
} // namespace

void BM_Limit_CondvarLock_Contended(benchmark::State &state) {
  limit_contended<CondvarLock>(state);
}
void BM_Limit_NestedCondvarLocks_Contended(benchmark::State &state) {
  limit_contended<NestedCondvarLock>(state);
}
void BM_Limit_CasLock_Contended(benchmark::State &state) {
  limit_contended<CasLock>(state);
}

// ---- Threads' lives ----------------------------------------------------------------------------

namespace {
void *return_at_once(void *) {
  return nullptr;
}
} // namespace

void BM_Limit_PthreadCreateJoin(benchmark::State &state) {
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, return_at_once, nullptr) != 0) {
      fail(state, "pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
  }
}

namespace {
// Detached threads may still be ending when the benchmark returns: the event outlives them.
EndEvent end_event;
} // namespace

void BM_Limit_DetachedPthreadEvent(benchmark::State &state) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, EndEvent::trigger, &end_event) != 0) {
      fail(state, "pthread_create failed");
      break;
    }
    end_event.wait_and_reset();
  }
  pthread_attr_destroy(&attr);
}

// A domain's spawn and join whose body creates and joins two bare pthreads, as a domain whose
// body creates and joins one velk thread makes two OS threads: that thread, and the domain's
// tick thread, which the first creation starts and the domain's stop ends. So the second
// pthread, like the tick thread, sleeps on a stop word until the body wakes it and joins it.
// The one limit with something of the runtime in it: the domain, whose own cost the workload
// has too.
namespace {
struct TickLike {
  std::atomic<uint32_t> stop{0};
  static void *body(void *arg) {
    auto *t = static_cast<TickLike *>(arg);
    // Acquire: pairs with the release store of the stop.
    while (t->stop.load(std::memory_order_acquire) == 0)
      futex_wait(&t->stop, 0);
    return nullptr;
  }
};
} // namespace

void BM_Limit_DomainWithTwoPthreads(benchmark::State &state) {
  std::atomic<bool> created_both{true};
  value body = velk::closure([&created_both](value) {
    TickLike tick;
    pthread_t ticker, thread;
    if (pthread_create(&ticker, nullptr, TickLike::body, &tick) != 0) {
      created_both.store(false);
      return Val_unit;
    }
    if (pthread_create(&thread, nullptr, return_at_once, nullptr) == 0)
      pthread_join(thread, nullptr);
    else
      created_both.store(false);
    // Release: pairs with the sleeper's acquire load; the wake comes after the store.
    tick.stop.store(1, std::memory_order_release);
    futex_wake(&tick.stop, 1);
    pthread_join(ticker, nullptr);
    return Val_unit;
  });
  velk::Root body_root(body);
  for (auto _ : state)
    velk_domain_join(velk_domain_spawn(body));
  if (!created_both.load())
    fail(state, "pthread_create failed");
}

// ---- Idle threads' memory ------------------------------------------------------------------

namespace {
struct IdlePthreads {
  Gate gate;
  Tally parked;
  static void *body(void *arg) {
    auto *p = static_cast<IdlePthreads *>(arg);
    p->parked.add();
    p->gate.wait();
    return nullptr;
  }
};
} // namespace

double idle_pthread_bytes(size_t n) {
  std::vector<pthread_t> threads(n);
  IdlePthreads idle;
  settle_memory(os_thread_count());
  int64_t before = resident_bytes();
  size_t created = 0;
  while (created < n && pthread_create(&threads[created], nullptr, IdlePthreads::body, &idle) == 0)
    ++created;
  idle.parked.wait_for(long(created));
  int64_t after = resident_bytes();
  idle.gate.open();
  for (size_t i = 0; i < created; ++i)
    pthread_join(threads[i], nullptr);
  return created < n ? -1 : double(after - before) / double(n);
}

// Resident memory per idle thread: threads that started and now wait on a condition variable.
void BM_Limit_IdlePthreadMemory(benchmark::State &state) {
  report_memory_readings(state, "pthread");
}

} // namespace vb

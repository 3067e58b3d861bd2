// The physical limits: each velk workload written again with bare pthreads, the same shape of
// lock and the same waits, and nothing of the runtime or the library.
#include <pthread.h>

#include <algorithm>

#include "bench.hpp"

namespace vb {

namespace {

// The simplest lock of the master lock's kind: a busy flag under a mutex, and a condition
// variable signalled when it is cleared.
class CondvarLock {
public:
  void acquire() {
    pthread_mutex_lock(&mutex_);
    while (busy_)
      pthread_cond_wait(&is_free_, &mutex_);
    busy_ = true;
    pthread_mutex_unlock(&mutex_);
  }
  void release() {
    pthread_mutex_lock(&mutex_);
    busy_ = false;
    pthread_cond_signal(&is_free_);
    pthread_mutex_unlock(&mutex_);
  }

private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t is_free_ = PTHREAD_COND_INITIALIZER;
  bool busy_ = false;
};

} // namespace

void BM_Limit_CondvarLock_Uncontended(benchmark::State &state) {
  CondvarLock lock;
  lock.acquire();
  for (auto _ : state) {
    lock.release();
    lock.acquire();
  }
  lock.release();
}

// Two threads that pass the turn back and forth through one mutex and condition variable, as
// two velk threads pass the master lock with yields. One iteration is two hand-overs.
namespace {
struct PingPong {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
  int turn = 0; // the thread that may go on: 0 the benchmark's, 1 the partner
  bool stop = false;

  // The caller has the turn: give it to `other` and wait until it comes back.
  void pass(int self, int other) {
    pthread_mutex_lock(&mutex);
    turn = other;
    pthread_cond_signal(&turn_changed);
    while (turn != self)
      pthread_cond_wait(&turn_changed, &mutex);
    pthread_mutex_unlock(&mutex);
  }

  static void *partner(void *arg) {
    auto *p = static_cast<PingPong *>(arg);
    pthread_mutex_lock(&p->mutex);
    for (;;) {
      while (p->turn != 1)
        pthread_cond_wait(&p->turn_changed, &p->mutex);
      if (p->stop)
        break;
      p->turn = 0;
      pthread_cond_signal(&p->turn_changed);
    }
    pthread_mutex_unlock(&p->mutex);
    return nullptr;
  }
};
} // namespace

void BM_Limit_CondvarPingPong(benchmark::State &state) {
  PingPong p;
  pthread_t partner;
  pthread_create(&partner, nullptr, PingPong::partner, &p);
  int64_t t0 = now_ns();
  for (auto _ : state)
    p.pass(0, 1);
  int64_t took = now_ns() - t0;
  pthread_mutex_lock(&p.mutex);
  p.stop = true;
  p.turn = 1;
  pthread_cond_signal(&p.turn_changed);
  pthread_mutex_unlock(&p.mutex);
  pthread_join(partner, nullptr);
  state.counters["ns_per_handover"] = double(took) / (double(state.iterations()) * 2);
}

namespace {
CondvarLock contended_lock;
ContendedRun contended_limit_run;
} // namespace

void BM_Limit_CondvarLock_Contended(benchmark::State &state) {
  ContendedRun &run = contended_limit_run;
  if (state.thread_index() == 0)
    run.reset(state.threads());
  int64_t n = 0;
  for (auto _ : state) {
    contended_lock.acquire();
    contended_lock.release();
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

// Resident memory per idle thread: threads that started and now wait on a condition variable.
void BM_Limit_IdlePthreadMemory(benchmark::State &state) {
  const size_t n = smoke ? std::min<size_t>(state.range(0), 100) : size_t(state.range(0));
  const int base_threads = os_thread_count();
  std::vector<double> bytes;
  for (auto _ : state) {
    std::vector<pthread_t> threads(n);
    auto *idle = new IdlePthreads;
    settle_memory(base_threads);
    int64_t before = resident_bytes();
    size_t created = 0;
    while (created < n && pthread_create(&threads[created], nullptr, IdlePthreads::body, idle) == 0)
      ++created;
    idle->parked.wait_for(long(created));
    bytes.push_back(double(resident_bytes() - before) / double(n));
    idle->gate.open();
    for (size_t i = 0; i < created; ++i)
      pthread_join(threads[i], nullptr);
    delete idle;
    if (created < n) {
      fail(state, "pthread_create failed");
      return;
    }
  }
  report_memory(state, "pthread", n, bytes);
}

} // namespace vb

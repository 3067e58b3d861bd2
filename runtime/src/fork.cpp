// SPDX-License-Identifier: MIT
// Fork. Only a domain that runs alone may fork: the child has one thread, and the other domains
// would be gone from it with whatever they held.
//
// The runtime's own mutexes (the forking domain's bt_mutex included) are taken across fork(),
// in the lock order, so that the child finds each one free and consistent; the condition
// variables that threads absent from the child may have been waiting on are made anew there.
// gc_mutex comes first although the forking thread already holds its domain lock: with one
// domain running, no other thread ever takes gc_mutex. The domain lock itself is a word that
// the forking thread holds; the threads library makes it free in the child
// (velk_reset_domain_lock).
//
// In the child the forking domain has no backup thread and starts none (domain_after_fork_child
// says why). Then velk_atfork_hook runs.
#include <unistd.h>

#include <iterator>

#include "internal.h"

using namespace velk_rt;

namespace {

// After gc_mutex and the forking domain's bt_mutex.
Mutex *const fork_locks[] = {&domains_mutex,  &heap_mutex,     &signals_mutex, &roots_mutex,
                             &inflight_mutex, &channels_mutex, &faults_mutex,  &gc_state_mutex,
                             &pool_mutex,     &recorder_mutex};

} // namespace

extern "C" {

pid_t velk_fork(void) {
  velk_domain_state *s = running_domain("velk_fork");
  if (velk_num_domains_running.load(std::memory_order_acquire) > 1)
    velk_failwith("Unix.fork: cannot fork while several domains are running");
  velk_domain_internal *d = s->internal;
  perturb_at(VELK_PP_FORK, s);
  gc_mutex.lock();
  d->bt_mutex.lock();
  for (Mutex *m : fork_locks)
    m->lock();
  pid_t pid = fork();
  for (auto it = std::rbegin(fork_locks); it != std::rend(fork_locks); ++it)
    (*it)->unlock();
  d->bt_mutex.unlock();
  gc_mutex.unlock();
  if (pid == 0) {
    perturb_at(VELK_PP_FORK_CHILD, s);
    gc_done_cv.reinit();
    recorder_cv.reinit();
    domain_after_fork_child(s);
    if (velk_atfork_hook != nullptr)
      velk_atfork_hook();
  }
  return pid;
}

} // extern "C"

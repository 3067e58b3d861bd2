// SPDX-License-Identifier: MIT
// The tick thread: one per domain that has more than its own thread, started lazily and
// stopped with the domain's last record. It never runs managed code, has no record, takes no
// lock of the library and has every signal blocked; once per tick period it asks its domain to
// handle an external interrupt, which makes the running thread give way to a waiting one.
//
// Per domain (tick_thread_running, tick_thread_stop):
//   Not running (0, 0) --create_tick_thread--> Running (1, 0)
//   Running (1, 0) --stop_tick_thread stores the stop--> Stopping (1, 1)
//   Stopping (1, 1) --the join returns--> Not running (0, 0)
// Both transitions are made by the domain's master-lock holder (velk_thread_cleanup, or the last
// record's removal). The tick thread's sleep ends early when the stop is stored, so that
// stopping a domain does not wait out a whole period with the domain lock held.
//
// The tick period is read from the environment once, by velk_thread_initialize, before any tick
// thread exists; tick threads read it after their creation, which orders the write before them.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <velk/setting.hpp>

#include "internal.h"
#include "timing.h"

st_retcode create_tick_thread() {
  velk_thread_table *entry = &thread_table[velk_state->id];
  if (entry->tick_thread_running != 0)
    return 0;
  // The tick thread inherits this mask: asynchronous signals are never delivered to it.
  sigset_t mask, old_mask;
  sigfillset(&mask);
  pthread_sigmask(SIG_BLOCK, &mask, &old_mask);
  auto args =
      static_cast<velk_thread_tick_args *>(velk_stat_alloc_noexc(sizeof(velk_thread_tick_args)));
  if (args == nullptr)
    velk_fatal_error("create_tick_thread: failed to allocate thread args");
  args->domain_id = velk_state->id;
  args->stop = &entry->tick_thread_stop;
  st_retcode err = st_thread_create(&entry->tick_thread_id, velk_thread_tick, args);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) {
    velk_stat_free(args);
    return err;
  }
  entry->tick_thread_running = 1;
  return 0;
}

void *velk_thread_tick(void *arg) {
  auto args = static_cast<velk_thread_tick_args *>(arg);
  int domain_id = args->domain_id;
  atomic_uintnat *stop = args->stop;
  velk_stat_free(args);
  velk_init_domain_self(domain_id);
  velk_domain_state *domain_state = velk_state;
  const st_timeout period = st_timeout_of_msec(tick_period_msec);
  // Acquire: pairs with stop_tick_thread's release store of the stop request.
  while (stop->load(std::memory_order_acquire) == 0) {
    st_msleep(&period, stop);
    // Reported before it is made, so that a preemption it causes comes after it in time.
    if (observing())
      observe_tick_request(domain_id);
    // Release: pairs with the interrupt hook's compare-and-exchange.
    domain_state->requested_external_interrupt.store(1, std::memory_order_release);
    velk_interrupt_self();
  }
  return nullptr;
}

void stop_tick_thread() {
  velk_thread_table *entry = &thread_table[velk_state->id];
  if (entry->tick_thread_running == 0)
    return;
  // Release: pairs with the tick thread's acquire load before each sleep.
  entry->tick_thread_stop.store(1, std::memory_order_release);
  // After the store: a sleeping tick thread wakes now, one that has not begun its sleep finds
  // the word set and does not sleep; either way it makes this cycle's request and ends.
  st_msleep_wake(&entry->tick_thread_stop);
  st_thread_join(entry->tick_thread_id);
  entry->tick_thread_stop.store(0, std::memory_order_release);
  entry->tick_thread_running = 0;
}

VELK_EXPORT value velk_thread_cleanup(value) {
  // The tick thread's state belongs to the master lock's holder: stopping it from anywhere else
  // could join it twice, or under a creation that is starting it.
  require_running_thread("velk_thread_cleanup");
  stop_tick_thread();
  return Val_unit;
}

// ---- The tick period ---------------------------------------------------------------------------

void tick_period_init() {
  const char *text = getenv("VELK_TICK_MS");
  if (text == nullptr)
    return;
  uintnat msec = 0;
  if (velk::setting::parse(text, tick_min_msec, tick_max_msec, &msec)) {
    tick_period_msec = static_cast<int>(msec);
    return;
  }
  char refusal[256];
  velk::setting::describe_refusal(refusal, sizeof refusal, "VELK_TICK_MS", text, tick_min_msec,
                                  tick_max_msec);
  fprintf(stderr, "velk: %s; the default tick period of %d ms is used\n", refusal,
          tick_default_msec);
  fflush(stderr);
}

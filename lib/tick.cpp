// SPDX-License-Identifier: MIT
// The tick thread: one per domain that has more than its own thread, started lazily and
// stopped with the domain's last record. It never runs managed code, has no record, takes no
// lock of the library and has every signal blocked; once per tick period it asks its domain to
// handle an external interrupt, which makes the running thread give way to a waiting one.
//
// Per domain (tick_thread_running, tick_thread_stop):
//   Not running (0, 0) --create_tick_thread--> Running (1, 0)
//   Running (1, 0) --velk_thread_cleanup stores the stop--> Stopping (1, 1)
//   Stopping (1, 1) --the join returns--> Not running (0, 0)
// Both transitions are made by the domain's master-lock holder. The tick thread's sleep ends
// early when the stop is stored, so that stopping a domain does not wait out a whole period
// with the domain lock held.
#include <signal.h>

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
  // Acquire: pairs with velk_thread_cleanup's release store of the stop request.
  while (stop->load(std::memory_order_acquire) == 0) {
    st_msleep(&period, stop);
    // Release: pairs with the interrupt hook's compare-and-exchange.
    domain_state->requested_external_interrupt.store(1, std::memory_order_release);
    velk_interrupt_self();
  }
  return nullptr;
}

VELK_EXPORT value velk_thread_cleanup(value) {
  require_initialized("velk_thread_cleanup");
  velk_thread_table *entry = &thread_table[velk_state->id];
  if (entry->tick_thread_running == 0)
    return Val_unit;
  // Release: pairs with the tick thread's acquire load before each sleep.
  entry->tick_thread_stop.store(1, std::memory_order_release);
  // After the store: a sleeping tick thread wakes now, one that has not begun its sleep finds
  // the word set and does not sleep; either way it makes this cycle's request and ends.
  st_msleep_wake(&entry->tick_thread_stop);
  st_thread_join(entry->tick_thread_id);
  entry->tick_thread_stop.store(0, std::memory_order_release);
  entry->tick_thread_running = 0;
  return Val_unit;
}

// SPDX-License-Identifier: MIT
// Signals. The C handler only records: it sets the signal's flag, counts it as pending, and marks
// every domain as having actions pending, all with lock-free atomics (async-signal-safe). The
// managed handler (a closure applied to the signal number) runs later, at a safepoint or in
// velk_process_pending_actions, on whichever domain gets there first.
//
//   recorded[signo], pending_count: atomics. A flag goes 0 -> 1 in the C handler (which then
//     counts it) and 1 -> 0 in the thread that is about to run the managed handler (which
//     uncounts it), so pending_count is the number of recorded signals whose handler has not run.
//   handlers[signo]: global roots; written under signals_mutex by a thread that holds its
//     domain lock, read by threads that hold theirs.
#include <errno.h>
#include <signal.h>

#include "internal.h"

namespace velk_rt {

Mutex signals_mutex;

namespace {

std::atomic<int> recorded[NSIG];
std::atomic<int> pending_count{0};
value handlers[NSIG];
bool handler_registered[NSIG]; // under signals_mutex

void record_signal(int signo) {
  int saved_errno = errno;
  if (signo > 0 && signo < NSIG && recorded[signo].exchange(1, std::memory_order_acq_rel) == 0)
    pending_count.fetch_add(1, std::memory_order_acq_rel);
  set_all_actions_pending();
  errno = saved_errno;
}

bool signals_pending() {
  return pending_count.load(std::memory_order_acquire) > 0;
}

} // namespace

void run_signal_handlers() {
  if (!signals_pending())
    return;
  perturb(VELK_PP_SIGNAL_HANDLERS);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (recorded[signo].load(std::memory_order_relaxed) == 0 ||
        recorded[signo].exchange(0, std::memory_order_acq_rel) == 0)
      continue;
    pending_count.fetch_sub(1, std::memory_order_acq_rel);
    value handler = handlers[signo];
    if (!Is_block(handler))
      continue;
    try {
      Closure_code_val(handler)(handler, Val_int(signo));
    } catch (...) {
      // The raise leaves the loop with later signals still recorded, and the safepoint that
      // called it has cleared its domain's mark: mark them again, as their arrival did.
      if (signals_pending())
        set_all_actions_pending();
      throw;
    }
  }
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

int velk_check_pending_signals(void) {
  int answer = signals_pending() ? 1 : 0;
  record(VELK_EV_CHECK_PENDING_SIGNALS, static_cast<uintnat>(answer));
  return answer;
}

void velk_install_signal_handler(int signo, value handler) {
  running_domain("velk_install_signal_handler");
  if (signo <= 0 || signo >= NSIG)
    velk_failwith("velk_install_signal_handler: no such signal");
  // Unit is the one value that is not a handler and still means something: the default action.
  bool restores_default = handler == Val_unit;
  if (!restores_default && !(Is_block(handler) && Tag_val(handler) == Closure_tag))
    velk_failwith("velk_install_signal_handler: the handler is not a closure");
  Guard g(signals_mutex);
  if (!handler_registered[signo]) {
    handlers[signo] = Val_unit;
    register_root(&handlers[signo]);
    handler_registered[signo] = true;
  }
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  if (restores_default) {
    sa.sa_handler = SIG_DFL;
  } else {
    sa.sa_handler = record_signal;
    sa.sa_flags = SA_RESTART | SA_ONSTACK;
  }
  handlers[signo] = handler;
  sigaction(signo, &sa, nullptr);
}

} // extern "C"

// SPDX-License-Identifier: MIT
// The checks that turn a careless call into a clear error instead of a crash or a hang: a
// primitive before the library is initialized, a primitive from a thread that cannot run managed
// code, and arguments that are not what a primitive works on.
//
// Grades: where the runtime can still raise (the caller holds its domain's lock), a check raises
// the runtime's failure exception, naming the primitive. Where it cannot (the caller is bound to
// no domain, is a thread the library does not know, or is inside a blocking section and holds no
// domain lock), the process ends with a message that names the primitive and says what the
// caller should have done: there is no handler such a thread could be given the exception in.
#include <stdio.h>

#include "internal.h"

void misuse_fatal(const char *who, const char *why) {
  char msg[320];
  snprintf(msg, sizeof msg, "%s: %s", who, why);
  velk_fatal_error(msg);
}

void require_initialized(const char *who) {
  // Seq_cst: pairs with the store that ends velk_thread_initialize and publishes the table.
  if (threads_initialized.load(std::memory_order_seq_cst))
    return;
  if (velk_state == nullptr)
    misuse_fatal(who, "the calling thread is bound to no domain, and the threads library is not "
                      "initialized");
  // Before initialization the runtime's own hooks make the blocking sections, and they mark the
  // domain outside managed code before they give its lock up: a caller that finds the mark set
  // holds no domain lock (its own leave clears the mark before it takes the lock back), and the
  // runtime could not make the raise's text, let alone raise.
  if (velk_bt_is_in_blocking_section() != 0)
    misuse_fatal(who, "the threads library is not initialized (velk_thread_initialize has not "
                      "run), and the calling thread is inside a blocking section and holds no "
                      "domain lock (it calls velk_leave_blocking_section first)");
  char msg[160];
  snprintf(msg, sizeof msg,
           "%s: the threads library is not initialized (velk_thread_initialize has not run)", who);
  velk_failwith(msg);
}

velk_thread_t require_running_thread(const char *who) {
  require_initialized(who);
  auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  if (th == nullptr)
    misuse_fatal(who, "the calling thread is not known to the threads library (a thread that the "
                      "runtime did not create calls velk_c_thread_register first)");
  // Written by this thread itself, so its own read needs no ordering.
  if (th->in_blocking_section)
    misuse_fatal(who, "the calling thread is inside a blocking section and holds no domain lock "
                      "(it calls velk_leave_blocking_section first)");
  return th;
}

bool velk_is_closure(value v) {
  return v != 0 && Is_block(v) && Tag_val(v) == Closure_tag;
}

bool velk_is_thread_descriptor(value v) {
  return v != 0 && Is_block(v) && Tag_val(v) == 0 && Wosize_val(v) == 3 && Is_long(Field(v, 0)) &&
         velk_is_threadstatus(Field(v, 2));
}

// SPDX-License-Identifier: MIT
// Two primitives of the calling thread: the report of an exception that ended a thread's work,
// and the naming of the calling OS thread. Neither changes the library's state. The report is
// refused to a caller that cannot run managed code (misuse.cpp); the naming touches nothing of
// the runtime's and works on any thread, failing only with a warning.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/prctl.h>

#include "internal.h"

VELK_EXPORT value velk_thread_uncaught_exception(value exn) {
  velk_thread_t self = require_running_thread("velk_thread_uncaught_exception");
  char *msg = velk_format_exception(exn);
  value id = Field(self->descr, 0);
  // The id is a machine word, as the program sees it: no narrowing to int.
  fprintf(stderr, "Thread %" PRIdPTR " killed on uncaught exception %s\n",
          static_cast<intptr_t>(Long_val(id)), msg);
  velk_stat_free(msg);
  // The backtrace in the domain state is the calling thread's own: it is switched with it.
  if (velk_state->backtrace_active != 0)
    velk_print_exception_backtrace();
  fflush(stderr);
  return Val_unit;
}

VELK_EXPORT value velk_set_current_thread_name(value name) {
  // A string value points at its NUL-terminated bytes; the system applies its own limit.
  int ret = prctl(PR_SET_NAME, String_val(name));
  // The trace keeps the whole name of a thread the library knows (the system keeps 15 bytes).
  if (threads_initialized.load(std::memory_order_seq_cst)) {
    auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
    if (th != nullptr)
      trace_thread_named(th->identity.id, String_val(name));
  }
  if (ret == -1 && velk_runtime_warnings_active() != 0) {
    char buf[1024];
    fprintf(stderr, "[velk] error while setting thread name: %s\n",
            velk_strerror(errno, buf, sizeof buf));
    fflush(stderr);
  }
  return Val_unit;
}

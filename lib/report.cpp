// SPDX-License-Identifier: MIT
// Two primitives on the running thread: the report of an exception that ended a thread's work,
// and the naming of the calling OS thread. Neither raises nor changes the library's state.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/prctl.h>

#include "internal.h"

VELK_EXPORT value velk_thread_uncaught_exception(value exn) {
  require_initialized("velk_thread_uncaught_exception");
  char *msg = velk_format_exception(exn);
  value id = Field(thread_table[velk_state->id].active_thread->descr, 0);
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
  if (ret == -1 && velk_runtime_warnings_active() != 0) {
    char buf[1024];
    fprintf(stderr, "[velk] error while setting thread name: %s\n",
            velk_strerror(errno, buf, sizeof buf));
    fflush(stderr);
  }
  return Val_unit;
}

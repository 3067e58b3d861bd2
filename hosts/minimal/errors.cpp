// SPDX-License-Identifier: MIT
// Raises, callbacks, exception texts and backtraces.
//
// A raise is a C++ throw of Raise, this unit's own type, caught by the innermost
// velk_callback_exn; native code in between (the threads library) may catch (...), undo its own
// work and rethrow. A Raise object keeps its exception alive: every one, copies included (a
// std::exception_ptr holds one), is linked into the list of exceptions in flight, which the
// collector marks. The list is under inflight_mutex, a leaf: a raise object may be made or die
// on any thread, the collector reads the list while it holds the domain lock.
//
// velk_callback_exn keeps the closure and its argument as local roots for the whole call, pushes
// a handler onto exn_handler and a link onto c_stack, and checks that both are its own when the
// call ends: a thread that comes back with another thread's context ends the process.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <string>

#include "internal.h"

namespace minimal {

namespace {

pthread_mutex_t inflight_mutex = PTHREAD_MUTEX_INITIALIZER;
value out_of_memory = Val_unit; // a global root
std::atomic<int> warnings_active{0};

struct InFlight {
  value exn;
  InFlight *prev;
  InFlight *next;
};
InFlight inflight = {Val_unit, &inflight, &inflight};

class Raise {
public:
  explicit Raise(value exn) { link(exn); }
  Raise(const Raise &other) { link(other.exn()); }
  Raise &operator=(const Raise &) = delete;
  ~Raise() {
    pthread_mutex_lock(&inflight_mutex);
    cell_.prev->next = cell_.next;
    cell_.next->prev = cell_.prev;
    pthread_mutex_unlock(&inflight_mutex);
  }
  // The collector never moves a block: the value does not change while the object lives.
  value exn() const { return cell_.exn; }

private:
  void link(value exn) {
    pthread_mutex_lock(&inflight_mutex);
    cell_.exn = exn;
    cell_.next = inflight.next;
    cell_.prev = &inflight;
    inflight.next->prev = &cell_;
    inflight.next = &cell_;
    pthread_mutex_unlock(&inflight_mutex);
  }
  InFlight cell_;
};

std::string format_exception(value exn) {
  if (Is_long(exn) || Tag_val(exn) != Exception_tag)
    return "(not an exception)";
  std::string text = String_val(Field(exn, 0));
  value arg = Field(exn, 1);
  if (arg == Val_unit)
    return text;
  if (Is_long(arg))
    return text + " " + std::to_string(Long_val(arg));
  if (Tag_val(arg) == String_tag)
    return text + " \"" + String_val(arg) + "\"";
  return text + " _";
}

void record_backtrace(velk_domain_state *s, value exn, const char *where) {
  if (s->backtrace_buffer == nullptr) {
    s->backtrace_buffer =
        static_cast<backtrace_slot *>(calloc(VELK_BACKTRACE_SIZE, sizeof(backtrace_slot)));
    s->backtrace_pos = 0;
    if (s->backtrace_buffer == nullptr)
      return;
  }
  if (exn != s->backtrace_last_exn) {
    s->backtrace_pos = 0;
    velk_modify_generational_global_root(&s->backtrace_last_exn, exn);
  }
  if (s->backtrace_pos >= 0 && s->backtrace_pos < VELK_BACKTRACE_SIZE)
    s->backtrace_buffer[s->backtrace_pos++].where = where != nullptr ? where : "native code";
}

[[noreturn]] void raise_exn(value exn, const char *where) {
  velk_domain_state *s = running_domain("velk_raise");
  if (s->backtrace_active != 0)
    record_backtrace(s, exn, where);
  throw Raise(exn);
}

[[noreturn]] void on_terminate() {
  if (std::exception_ptr raised = std::current_exception()) {
    try {
      std::rethrow_exception(raised);
    } catch (const Raise &r) {
      fatal("the exception %s was raised outside any handler", format_exception(r.exn()).c_str());
    } catch (...) {
    }
  }
  fatal("terminate called outside a raise");
}

} // namespace

void errors_init() {
  std::set_terminate(on_terminate);
  register_root(&out_of_memory);
  out_of_memory = velk_make_exception("Out_of_memory", Val_unit);
}

void fatal(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  velk_fatal_error(msg);
}

void scan_inflight(scanning_action action, void *data) {
  pthread_mutex_lock(&inflight_mutex);
  for (InFlight *c = inflight.next; c != &inflight; c = c->next)
    action(data, c->exn, &c->exn);
  pthread_mutex_unlock(&inflight_mutex);
}

void lock_inflight() {
  pthread_mutex_lock(&inflight_mutex);
}

void unlock_inflight() {
  pthread_mutex_unlock(&inflight_mutex);
}

} // namespace minimal

using namespace minimal;

extern "C" {

value velk_callback_exn(value closure, value arg) {
  velk_domain_state *s = running_domain("velk_callback_exn");
  if (Is_long(closure) || Tag_val(closure) != Closure_tag)
    fatal("velk_callback_exn: not a closure");
  // The caller may hold the closure nowhere else (a thread's start drops its own reference).
  value frame[2] = {closure, arg};
  velk__roots_block frame_roots{s->local_roots, 1, 2, {frame}};
  s->local_roots = &frame_roots;
  velk_exception_context handler{static_cast<velk_exception_context *>(s->exn_handler),
                                 &frame_roots};
  stack_info *stack = s->current_stack;
  c_stack_link link{s->c_stack, stack};
  value *sp = stack != nullptr ? stack->sp : nullptr;
  s->exn_handler = &handler;
  s->c_stack = &link;
  auto end_call = [&](const char *how) {
    if (s->exn_handler != &handler || s->c_stack != &link || s->current_stack != stack)
      fatal("velk_callback_exn: the callback %s with a context that is not its own", how);
    s->exn_handler = handler.prev;
    s->c_stack = link.prev;
    s->local_roots = frame_roots.next;
  };
  value result;
  try {
    result = Closure_code_val(closure)(closure, arg);
  } catch (const Raise &r) {
    value exn = r.exn();
    end_call("raised");
    if (stack != nullptr)
      stack->sp = sp; // the values the raise unwound leave the stack
    return Make_exception_result(exn);
  } catch (...) {
    end_call("threw");
    throw;
  }
  if (s->local_roots != &frame_roots)
    fatal("velk_callback_exn: the callback returned without restoring its local roots");
  if (stack != nullptr && stack->sp != sp)
    fatal("velk_callback_exn: the callback returned with its managed stack unbalanced");
  end_call("returned");
  return result;
}

void velk_raise(value exn) {
  raise_exn(exn, nullptr);
}

void velk_raise_at(value exn, const char *where) {
  raise_exn(exn, where);
}

void velk_record_backtrace(int active) {
  bound_domain("velk_record_backtrace")->backtrace_active = active != 0 ? 1 : 0;
}

value velk_make_exception(const char *name, value arg) {
  velk_domain_state *s = running_domain("velk_make_exception");
  value name_string = Val_unit;
  velk__roots_block roots{nullptr, 2, 1, {&arg, &name_string}};
  RootFrame frame(s, &roots);
  name_string = velk_copy_string(name);
  value exn = velk_alloc(2, Exception_tag);
  Field(exn, 0) = name_string;
  Field(exn, 1) = arg;
  return exn;
}

void velk_failwith(const char *msg) {
  velk_raise(velk_make_exception("Failure", velk_copy_string(msg)));
}

void velk_raise_out_of_memory(void) {
  if (out_of_memory == Val_unit)
    velk_fatal_error("out of memory");
  velk_raise(out_of_memory);
}

void velk_check_error(int code, const char *text) {
  if (code == 0)
    return;
  if (code == ENOMEM)
    velk_raise_out_of_memory();
  char buf[256];
  std::string msg = std::string(text) + ": " + velk_strerror(code, buf, sizeof buf);
  velk_raise(velk_make_exception("Sys_error", velk_copy_string(msg.c_str())));
}

void velk_fatal_error(const char *msg) {
  fprintf(stderr, "Fatal error: %s\n", msg);
  fflush(stderr);
  abort();
}

char *velk_format_exception(value exn) {
  std::string text = format_exception(exn);
  auto *out = static_cast<char *>(velk_stat_alloc(text.size() + 1));
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void velk_print_exception_backtrace(void) {
  velk_domain_state *s = bound_domain("velk_print_exception_backtrace");
  if (s->backtrace_buffer == nullptr || s->backtrace_pos <= 0)
    fprintf(stderr, "(no backtrace)\n");
  for (intnat i = 0; s->backtrace_buffer != nullptr && i < s->backtrace_pos; ++i)
    fprintf(stderr, "  raised at %s\n", s->backtrace_buffer[i].where);
  fflush(stderr);
}

int velk_runtime_warnings_active(void) {
  return warnings_active.load(std::memory_order_relaxed);
}

void velk_set_runtime_warnings(int active) {
  warnings_active.store(active != 0 ? 1 : 0, std::memory_order_relaxed);
}

char *velk_strerror(int errnum, char *buf, size_t buflen) {
  return strerror_r(errnum, buf, buflen);
}

} // extern "C"

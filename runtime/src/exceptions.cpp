// SPDX-License-Identifier: MIT
// Raises, callbacks, and the runtime's errors.
//
// A raise is a C++ throw of Raise, a type of this unit, caught by the innermost velk_callback_exn.
// Native code in between may catch (...) to clean up and rethrow. A raise that no callback (and
// no native code) catches ends the process with the exception's text, from the terminate
// handler the runtime installs. While a Raise object exists its
// exception is a root: each object links a cell into the list of exceptions in flight, which the
// collector scans, so a collection during the clean-up of a frame moves the exception too.
//
// velk_callback_exn pushes its frame (the closure and its argument) onto the managed stack, a
// handler (velk_exception_context) onto exn_handler and sets external_raise to it, pushes a
// c_stack_link onto c_stack, and records the managed stack's depth above its frame in
// trap_sp_off and trap_barrier_off. When the callback ends, by a return or a raise,
// each of these must be exactly what it pushed: a thread that comes back with another thread's
// context ends the process ("... corrupted") instead of unwinding into the wrong frames.
//
// The in-flight list: under inflight_mutex (raising threads, the collector).
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <string>

#include "internal.h"

namespace velk_rt {

Mutex inflight_mutex;

namespace {

struct InFlight {
  value exn;
  InFlight *prev;
  InFlight *next;
};

InFlight inflight_list = {Val_unit, &inflight_list, &inflight_list};

value out_of_memory_exn = Val_unit; // preallocated; a global root
std::atomic<int> warnings_active{0};

class Raise {
public:
  explicit Raise(value exn) { link(exn); }
  Raise(const Raise &other) { link(other.exn()); }
  Raise &operator=(const Raise &) = delete;
  ~Raise() {
    Guard g(inflight_mutex);
    cell_.prev->next = cell_.next;
    cell_.next->prev = cell_.prev;
  }
  value exn() const {
    Guard g(inflight_mutex);
    return cell_.exn;
  }

private:
  void link(value exn) {
    Guard g(inflight_mutex);
    cell_.exn = exn;
    cell_.next = inflight_list.next;
    cell_.prev = &inflight_list;
    inflight_list.next->prev = &cell_;
    inflight_list.next = &cell_;
  }
  InFlight cell_;
};

std::string format_exception(value exn) {
  if (Is_long(exn) || Tag_val(exn) != Exception_tag || Wosize_val(exn) < 2)
    return "_";
  value name = Field(exn, 0);
  std::string text =
      Is_block(name) && Tag_val(name) == String_tag ? String_val(name) : "<unnamed exception>";
  value arg = Field(exn, 1);
  if (arg == Val_unit)
    return text;
  if (Is_long(arg))
    return text + "(" + std::to_string(Long_val(arg)) + ")";
  if (Tag_val(arg) == String_tag)
    return text + "(\"" + std::string(String_val(arg), velk_string_length(arg)) + "\")";
  return text + "(_)";
}

void record_backtrace(velk_domain_state *s, value exn, const char *where) {
  if (s->backtrace_pos < 0 || s->backtrace_pos > VELK_BACKTRACE_SIZE)
    fatal("velk_raise: the backtrace position %ld of domain %d is out of range",
          static_cast<long>(s->backtrace_pos), s->id);
  if (s->backtrace_buffer == nullptr) {
    if (s->backtrace_pos != 0)
      fatal("velk_raise: domain %d has a backtrace position but no backtrace buffer", s->id);
    s->backtrace_buffer = new_backtrace_buffer();
    if (s->backtrace_buffer == nullptr)
      return;
  }
  // A new exception starts a new backtrace; raising the same one again goes on with it.
  if (exn != s->backtrace_last_exn) {
    s->backtrace_pos = 0;
    modify_root(&s->backtrace_last_exn, exn);
  }
  if (s->backtrace_pos < VELK_BACKTRACE_SIZE)
    s->backtrace_buffer[s->backtrace_pos++].where = where != nullptr ? where : "(native code)";
}

struct SavedContext {
  intnat trap_sp_off;
  intnat trap_barrier_off;
  velk_exception_context *external_raise;
};

void pop_callback(velk_domain_state *s, velk_exception_context *handler, c_stack_link *link,
                  const SavedContext &saved, intnat depth) {
  if (s->exn_handler != handler)
    fatal("velk_callback_exn: exception handler chain corrupted");
  if (s->external_raise != handler)
    fatal("velk_callback_exn: external raise context corrupted");
  if (s->c_stack != link)
    fatal("velk_callback_exn: callback chain corrupted");
  if (s->current_stack != link->stack)
    fatal("velk_callback_exn: the callback ends on another managed stack");
  if (s->trap_sp_off != depth || s->trap_barrier_off != depth)
    fatal("velk_callback_exn: trap offsets corrupted");
  s->exn_handler = handler->prev;
  s->c_stack = link->prev;
  s->trap_sp_off = saved.trap_sp_off;
  s->trap_barrier_off = saved.trap_barrier_off;
  s->external_raise = saved.external_raise;
}

// Frames of managed code the raise unwound: their values leave the stack.
void unwind_stack(velk_domain_state *s, intnat depth) {
  stack_info *stack = s->current_stack;
  if (stack != nullptr)
    stack->sp = stack->base - depth;
}

} // namespace

void scan_inflight(scanning_action action, void *data) {
  Guard g(inflight_mutex);
  for (InFlight *c = inflight_list.next; c != &inflight_list; c = c->next)
    action(data, c->exn, &c->exn);
}

void fatal(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  velk_fatal_error(msg);
}

[[noreturn]] void raise_exn(value exn, const char *where) {
  velk_domain_state *s = running_domain("velk_raise");
  if (s->backtrace_active != 0)
    record_backtrace(s, exn, where);
  // Even with no handler of the runtime (external_raise null) this throws: native code may
  // catch it to leave the runtime cleanly (a native thread whose registration fails). One that
  // nobody catches ends the process through on_terminate.
  throw Raise(exn);
}

value run_hook_under_handler(void (*hook)(void)) {
  velk_domain_state *s = running_domain("run_hook_under_handler");
  velk__roots_block *roots = s->local_roots;
  intnat depth =
      s->current_stack != nullptr ? static_cast<intnat>(stack_depth(s->current_stack)) : 0;
  try {
    hook();
  } catch (const Raise &r) {
    value exn = r.exn();
    s->local_roots = roots;
    unwind_stack(s, depth);
    return exn;
  }
  return Val_unit;
}

namespace {
[[noreturn]] void on_terminate() {
  if (std::exception_ptr raised = std::current_exception()) {
    try {
      std::rethrow_exception(raised);
    } catch (const Raise &r) {
      fatal("exception %s raised outside any handler", format_exception(r.exn()).c_str());
    } catch (const std::exception &e) {
      fatal("uncaught C++ exception: %s", e.what());
    } catch (...) {
    }
  }
  fatal("terminate called outside a raise");
}
} // namespace

void exceptions_init() {
  std::set_terminate(on_terminate);
  register_root(&out_of_memory_exn);
  out_of_memory_exn = velk_make_exception("Out_of_memory", Val_unit);
}

} // namespace velk_rt

using namespace velk_rt;

extern "C" {

value velk_callback_exn(value closure, value arg) {
  velk_domain_state *s = running_domain("velk_callback_exn");
  if (Is_long(closure) || Tag_val(closure) != Closure_tag)
    fatal("velk_callback_exn: not a closure");
  // The callback's frame: the closure being applied and its argument stay on the managed stack,
  // alive and moved by the collector, until the callback ends. (A context without a managed
  // stack keeps them as local roots instead.)
  stack_info *stack = s->current_stack;
  value frame[2] = {closure, arg};
  velk__roots_block frame_roots{s->local_roots, 1, 2, {frame}};
  if (stack != nullptr) {
    check_stack(stack, "velk_callback_exn");
    if (stack->sp - stack->limit < 2 && !grow_stack(stack, 2))
      velk_raise(velk_make_exception("Stack_overflow", Val_unit));
    *--stack->sp = closure;
    *--stack->sp = arg;
  } else {
    s->local_roots = &frame_roots;
  }
  auto drop_frame = [&] {
    if (stack != nullptr)
      stack->sp += 2;
    else
      s->local_roots = frame_roots.next;
  };
  intnat depth = stack != nullptr ? static_cast<intnat>(stack_depth(stack)) : 0;
  velk_exception_context handler{static_cast<velk_exception_context *>(s->exn_handler),
                                 s->local_roots};
  c_stack_link link{s->c_stack, stack};
  SavedContext saved{s->trap_sp_off, s->trap_barrier_off, s->external_raise};
  s->exn_handler = &handler;
  s->external_raise = &handler;
  s->c_stack = &link;
  s->trap_sp_off = depth;
  s->trap_barrier_off = depth;
  value result;
  try {
    result = Closure_code_val(closure)(closure, arg);
  } catch (const Raise &r) {
    value exn = r.exn();
    pop_callback(s, &handler, &link, saved, depth);
    s->local_roots = handler.local_roots;
    unwind_stack(s, depth);
    drop_frame();
    return Make_exception_result(exn);
  } catch (...) {
    // Not a raise (a C++ exception of native code): the callback's frame goes all the same.
    pop_callback(s, &handler, &link, saved, depth);
    s->local_roots = handler.local_roots;
    unwind_stack(s, depth);
    drop_frame();
    throw;
  }
  if (s->local_roots != handler.local_roots)
    fatal("velk_callback_exn: the callback returned without restoring its local roots");
  pop_callback(s, &handler, &link, saved, depth);
  if (stack != nullptr && static_cast<intnat>(stack_depth(stack)) != depth)
    fatal("velk_callback_exn: the callback returned with its managed stack unbalanced");
  drop_frame();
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
  velk__roots_block roots{s->local_roots, 1, 1, {&arg}};
  s->local_roots = &roots;
  value exn;
  try {
    value name_str = velk_copy_string(name);
    velk__roots_block name_root{s->local_roots, 1, 1, {&name_str}};
    s->local_roots = &name_root;
    exn = velk_alloc(2, Exception_tag);
    s->local_roots = &roots;
    Field(exn, 0) = name_str;
    Field(exn, 1) = arg;
  } catch (...) {
    s->local_roots = roots.next;
    throw;
  }
  s->local_roots = roots.next;
  return exn;
}

void velk_failwith(const char *msg) {
  velk_raise(velk_make_exception("Failure", velk_copy_string(msg)));
}

void velk_raise_out_of_memory(void) {
  if (out_of_memory_exn == Val_unit)
    velk_fatal_error("out of memory");
  velk_raise(out_of_memory_exn);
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
  if (s->backtrace_buffer == nullptr || s->backtrace_pos <= 0) {
    fprintf(stderr, "(no backtrace recorded)\n");
  } else {
    intnat n = s->backtrace_pos < VELK_BACKTRACE_SIZE ? s->backtrace_pos : VELK_BACKTRACE_SIZE;
    for (intnat i = 0; i < n; ++i)
      fprintf(stderr, "Raised at %s\n", s->backtrace_buffer[i].where);
  }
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

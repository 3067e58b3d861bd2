// SPDX-License-Identifier: MIT
// C++ conveniences over the runtime interface for tests, examples and benchmarks:
// local roots as RAII guards, closures made from C++ callables, blocking sections as scopes.
#ifndef VELK_CXX_HPP
#define VELK_CXX_HPP

#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "runtime.h"

namespace velk {

// Keeps one value variable a local root for the guard's scope. Guards nest strictly (LIFO).
class Root {
public:
  explicit Root(value &v) : saved_(velk_state->local_roots) {
    block_.next = saved_;
    block_.ntables = 1;
    block_.nitems = 1;
    block_.tables[0] = &v;
    velk_state->local_roots = &block_;
  }
  ~Root() { velk_state->local_roots = saved_; }
  Root(const Root &) = delete;
  Root &operator=(const Root &) = delete;

private:
  velk__roots_block block_{};
  velk__roots_block *saved_;
};

// A blocking section for the guard's scope: no managed value or velk_state use inside.
class Blocking {
public:
  Blocking() { velk_enter_blocking_section(); }
  ~Blocking() { velk_leave_blocking_section(); }
  Blocking(const Blocking &) = delete;
  Blocking &operator=(const Blocking &) = delete;
};

// Runs `f` inside a blocking section.
template <class F> auto blocking(F &&f) -> decltype(f()) {
  Blocking section;
  return f();
}

using Code = std::function<value(value self, value arg)>;

namespace detail {
inline void finalize_code(value v) {
  delete *static_cast<Code **>(Data_custom_val(v));
}
inline const custom_operations code_ops = {"_velk_cxx_code", finalize_code, nullptr, nullptr,
                                           nullptr,          nullptr,       nullptr, nullptr};
inline value trampoline(value self, value arg) {
  Code *code = *static_cast<Code **>(Data_custom_val(Closure_env_val(self, 0)));
  return (*code)(self, arg);
}
} // namespace detail

// A closure whose environment field i + 1 holds env[i]; `f` gets the closure and its argument,
// and reads its environment with velk::env(self, i). The values in `env` need not be rooted by
// the caller beyond this call: they are copied and rooted before the first allocation, which
// may move them.
inline value closure_with_env(Code f, std::initializer_list<value> env) {
  if (env.size() > 8)
    velk_fatal_error("velk::closure_with_env: more than 8 environment values");
  value env_copy[8];
  size_t n = 0;
  for (value v : env)
    env_copy[n++] = v;
  velk__roots_block env_roots{velk_state->local_roots, 1, (intnat)n, {env_copy}};
  velk_state->local_roots = &env_roots;
  value holder = Val_unit, clos = Val_unit;
  try {
    holder = velk_alloc_custom(&detail::code_ops, sizeof(Code *), 0, 1);
    *static_cast<Code **>(Data_custom_val(holder)) = new Code(std::move(f));
    Root holder_root(holder);
    clos = velk_alloc_closure(detail::trampoline, 1 + n);
    Closure_env_val(clos, 0) = holder;
  } catch (...) {
    velk_state->local_roots = env_roots.next;
    throw;
  }
  velk_state->local_roots = env_roots.next;
  for (size_t i = 0; i < n; ++i)
    Closure_env_val(clos, 1 + i) = env_copy[i];
  return clos;
}

inline value env(value self, unsigned i) {
  return Closure_env_val(self, i + 1);
}

// A closure of a C++ callable of one argument. Managed values it needs go in the environment
// (closure_with_env): a value captured by the lambda is not a root.
template <class F> value closure(F f) {
  return closure_with_env([f = std::move(f)](value, value arg) mutable { return f(arg); }, {});
}

inline std::string exception_text(value exn) {
  char *text = velk_format_exception(exn);
  std::string s(text);
  velk_stat_free(text);
  return s;
}

} // namespace velk

#endif

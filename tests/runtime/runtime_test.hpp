// SPDX-License-Identifier: MIT
// Helpers shared by the runtime's own tests: small managed values with known contents, domains
// running C++ code, and waits that let the other domains collect meanwhile.
#ifndef VELK_TESTS_RUNTIME_TEST_HPP
#define VELK_TESTS_RUNTIME_TEST_HPP

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/testing.h>

#include "velk_test.hpp"

namespace velk::rt_test {

// A block of tag 0: (n, "text").
inline value make_pair(intnat n, const char *text) {
  value s = velk_copy_string(text);
  Root r(s);
  value b = velk_alloc(2, 0);
  Field(b, 0) = Val_long(n);
  Field(b, 1) = s;
  return b;
}

// True when `b` is a valid (n, "text") block of the current heap, its string included.
inline bool is_pair(value b, intnat n, const char *text) {
  if (!velk_is_valid_value(b) || Is_long(b) || Tag_val(b) != 0 || Wosize_val(b) != 2)
    return false;
  value s = Field(b, 1);
  return Field(b, 0) == Val_long(n) && velk_is_valid_value(s) && Is_block(s) &&
         Tag_val(s) == String_tag && std::string(String_val(s)) == text;
}

// A domain running `body` (with its domain lock held, under velk_callback_exn); joined by join()
// or at the end of the scope.
class Domain {
public:
  explicit Domain(std::function<void()> body) {
    value clos = velk::closure([body = std::move(body)](value) {
      body();
      return Val_unit;
    });
    handle_ = velk_domain_spawn(clos);
  }
  ~Domain() { join(); }
  Domain(const Domain &) = delete;
  Domain &operator=(const Domain &) = delete;
  int id() const { return id_ >= 0 ? id_ : velk_domain_handle_id(handle_); }
  void join() {
    if (handle_ != nullptr) {
      id_ = velk_domain_handle_id(handle_);
      velk_domain_join(handle_);
      handle_ = nullptr;
    }
  }

private:
  velk_domain_handle *handle_ = nullptr;
  int id_ = -1;
};

// The events recorded so far.
inline std::vector<velk_event> recorded_events() {
  std::vector<velk_event> out(velk_recorder_count());
  out.resize(velk_recorder_events(0, out.data(), out.size()));
  return out;
}

// Waits (inside a blocking section) for an event of `kind` from `thread` at index >= from.
inline size_t wait_for_event(size_t from, velk_event_kind kind, int thread,
                             int timeout_ms = 20000) {
  Blocking section;
  return velk_recorder_wait_for(from, kind, thread, timeout_ms);
}

constexpr size_t not_found = static_cast<size_t>(-1);

} // namespace velk::rt_test

#endif

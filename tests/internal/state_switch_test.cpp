// SPDX-License-Identifier: MIT
// Switching a domain between threads: the twelve words of a thread's context move between the
// domain state and the thread's record, and a thread that leaves a blocking section finds its
// own context again, whoever ran in between.
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal.h"
#include "registry_support.hpp"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

// The switched context, one row per word, read as unsigned words (backtrace_pos sign-extended
// on both sides, so a negative position compares equal only if it came back negative).
struct Switched {
  const char *name;
  uintnat (*of_record)(velk_thread_t);
  uintnat (*of_state)(const velk_domain_state *);
};
// clang-format off
#define SWITCHED(f)                                                                                \
  Switched{#f, [](velk_thread_t t) { return (uintnat)(t->f); },                                   \
           [](const velk_domain_state *s) { return (uintnat)(s->f); }}
// clang-format on
const Switched switched[] = {
    SWITCHED(current_stack),   SWITCHED(c_stack),          SWITCHED(gc_regs),
    SWITCHED(gc_regs_buckets), SWITCHED(exn_handler),      SWITCHED(local_roots),
    SWITCHED(backtrace_pos),   SWITCHED(backtrace_buffer), SWITCHED(backtrace_last_exn),
    SWITCHED(trap_sp_off),     SWITCHED(trap_barrier_off), SWITCHED(external_raise),
};
constexpr size_t n_switched = sizeof switched / sizeof switched[0];
constexpr size_t last_exn_row = 8;

struct Words {
  uintnat w[n_switched];
};
Words of_state(const velk_domain_state *s) {
  Words out;
  for (size_t i = 0; i < n_switched; ++i)
    out.w[i] = switched[i].of_state(s);
  return out;
}
Words of_record(velk_thread_t t) {
  Words out;
  for (size_t i = 0; i < n_switched; ++i)
    out.w[i] = switched[i].of_record(t);
  return out;
}
void expect_words(const Words &got, const Words &want, const char *what, bool with_last_exn) {
  for (size_t i = 0; i < n_switched; ++i) {
    if (i == last_exn_row && !with_last_exn)
      continue;
    EXPECT_EQ(got.w[i], want.w[i]) << what << ": " << switched[i].name;
  }
}

// Fills the twelve saved words of a record with junk that no domain state holds, so that a
// word a save forgets shows. The last exception gets an immediate: the record stays scannable.
void poison_saved_words(velk_thread_t th) {
  auto junk = [](uintnat i) { return reinterpret_cast<void *>(uintnat{0xdead0000} + 8 * i); };
  th->current_stack = static_cast<stack_info *>(junk(1));
  th->c_stack = static_cast<c_stack_link *>(junk(2));
  th->gc_regs = static_cast<value *>(junk(3));
  th->gc_regs_buckets = static_cast<value *>(junk(4));
  th->exn_handler = junk(5);
  th->local_roots = static_cast<velk__roots_block *>(junk(6));
  th->backtrace_pos = 0x5ead;
  th->backtrace_buffer = static_cast<backtrace_slot *>(junk(7));
  th->backtrace_last_exn = Val_long(0x5ead);
  th->trap_sp_off = 0x5ead1;
  th->trap_barrier_off = 0x5ead2;
  th->external_raise = static_cast<velk_exception_context *>(junk(8));
}

std::string text(value v) {
  if (Is_long(v))
    return "int " + std::to_string(Long_val(v));
  return Tag_val(v) == String_tag ? std::string(String_val(v)) : "<a block>";
}

class StateSwitchTest : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    velk_thread_initialize(Val_unit);
    me = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
    ASSERT_NE(me, nullptr);
  }
  velk_thread_t me = nullptr;
};

// save_runtime_state copies the domain state into the caller's record; restore_runtime_state,
// given another record, makes it active and fills the domain state from it; given the caller's
// own, puts everything back. Each restore hands the last exception to the runtime's root and
// the record's profiler state to the profiler, in that order.
TEST_F(StateSwitchTest, SaveAndRestoreMoveEveryWordBothWays) {
  Words original = of_state(velk_state);
  poison_saved_words(me);
  save_runtime_state();
  expect_words(of_record(me), original, "saved", true);

  velk_thread_t other = thread_alloc_and_add();
  ASSERT_NE(other, nullptr);
  velk_thread_struct other_made = *other;
  // Distinctive words: every one differs from the others and from the domain state's. Nothing
  // between the two restores below runs managed code or collects.
  alignas(64) static unsigned char arena[8][64];
  other->c_stack = reinterpret_cast<c_stack_link *>(arena[0]);
  other->gc_regs = reinterpret_cast<value *>(arena[1]);
  other->gc_regs_buckets = reinterpret_cast<value *>(arena[2]);
  other->exn_handler = arena[3];
  other->local_roots = reinterpret_cast<velk__roots_block *>(arena[4]);
  other->backtrace_pos = -3;
  other->backtrace_buffer = reinterpret_cast<backtrace_slot *>(arena[5]);
  other->backtrace_last_exn = Val_long(4242);
  other->trap_sp_off = 111;
  other->trap_barrier_off = 222;
  other->external_raise = reinterpret_cast<velk_exception_context *>(arena[6]);
  Words wanted = of_record(other);

  velk_recorder_start();
  int self = velk_recorder_thread_number();
  restore_runtime_state(other);
  Words switched_in = of_state(velk_state);
  velk_thread_t active_then = thread_table[0].active_thread;
  intnat pos_then = velk_state->backtrace_pos;
  restore_runtime_state(me);
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();

  expect_words(switched_in, wanted, "restored from the other record", true);
  EXPECT_EQ(active_then, other);
  EXPECT_EQ(pos_then, -3);
  expect_words(of_state(velk_state), original, "restored from the own record", true);
  EXPECT_EQ(thread_table[0].active_thread, me);

  std::vector<std::string> calls;
  for (const velk_event &ev : events) {
    if (ev.thread != self)
      continue;
    if (ev.kind == VELK_EV_MODIFY_GENERATIONAL_GLOBAL_ROOT)
      calls.push_back(ev.arg == reinterpret_cast<uintnat>(&velk_state->backtrace_last_exn)
                          ? "root(last_exn)"
                          : "root(?)");
    else if (ev.kind == VELK_EV_MEMPROF_ENTER_THREAD)
      calls.push_back(ev.arg == reinterpret_cast<uintnat>(other->memprof) ? "memprof(other)"
                      : ev.arg == reinterpret_cast<uintnat>(me->memprof)  ? "memprof(own)"
                                                                          : "memprof(?)");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"root(last_exn)", "memprof(other)", "root(last_exn)",
                                             "memprof(own)"}));

  *other = other_made;
  other->prev->next = other->next;
  other->next->prev = other->prev;
  velk_thread_free_info(other);
}

// A thread's context as it can be seen from managed code: the raw words, and what they hold.
struct Seen {
  Words words;
  uintnat stack_depth, handlers, callbacks;
  std::vector<std::string> stack_top; // the values this test pushed, top first
  std::string reg0, local, last_exn;
};

class BlockingSectionTest : public StateSwitchTest, public ::testing::WithParamInterface<bool> {};

// Thread A sets up a context of its own (values on its managed stack and in its registers, a
// local root, two handlers and callbacks, a last exception, a negative backtrace position),
// enters a blocking section and, in the second row, waits there while thread B takes the domain,
// builds a context of its own and collects. Leaving, A waits for B to give the domain up and
// finds its own context again.
TEST_P(BlockingSectionTest, LeavingThreadGetsItsOwnContextBack) {
  const bool other_thread = GetParam();
  value descr = Val_unit, b_clos = Val_unit;
  velk::Root descr_root(descr);
  intnat saved_pos = velk_state->backtrace_pos;
  Seen before{}, after{};
  Event b_ran;
  std::atomic<bool> b_started{false};
  std::atomic<uintnat> b_memprof{0};
  velk_thread_t a = me;

  auto look = [](Seen &s) {
    s.words = of_state(velk_state);
    s.stack_depth = velk_stack_depth();
    s.handlers = velk_handler_depth();
    s.callbacks = velk_callback_depth();
    s.stack_top.clear();
    for (uintnat i = 0; i < 3; ++i)
      s.stack_top.push_back(text(velk_stack_peek(i)));
    s.reg0 = text(velk_reg_get(0));
    s.last_exn = text(velk_state->backtrace_last_exn);
  };

  auto thread_b = [&](value) {
    b_started = true;
    velk_thread_t b = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
    EXPECT_NE(b, a);
    b_memprof = reinterpret_cast<uintnat>(b->memprof);
    EXPECT_EQ(thread_table[0].active_thread, b);
    EXPECT_NE(velk_state->current_stack, a->current_stack);
    // A's record holds A's context as A left it.
    expect_words(of_record(a), before.words, "A's record while B runs", false);
    EXPECT_EQ(text(a->backtrace_last_exn), "a-last-exn");
    EXPECT_EQ(a->backtrace_pos, -7);
    // B's own context, over the same domain state.
    velk_stack_push(velk_copy_string("b-stack"));
    velk_reg_set(0, velk_copy_string("b-reg"));
    velk_state->backtrace_pos = 12345;
    velk_gc_collect();
    stack_info *mine = velk_state->current_stack;
    b_ran.set();
    // A now waits in its leave hook for the master lock, which B still holds.
    EXPECT_TRUE(
        wait_until([] { return st_masterlock_waiters(&thread_table[0].thread_lock) == 1; }));
    EXPECT_EQ(velk_state->current_stack, mine) << "A restored its context before B let go";
    EXPECT_EQ(thread_table[0].active_thread, b);
    EXPECT_EQ(text(velk_stack_pop()), "b-stack");
    return Val_unit;
  };

  // A's context, made inside two nested callbacks that give it handlers and native-stack links
  // of its own.
  auto inner_body = [&](value) {
    value local = Val_unit;
    velk::Root local_root(local);
    local = velk_copy_string("a-local");
    velk_stack_push(Val_long(-17));
    velk_stack_push(velk_copy_string("a-stack-1"));
    velk_stack_push(velk_copy_string("a-stack-0"));
    velk_reg_set(0, velk_copy_string("a-reg-0"));
    velk_modify_generational_global_root(&velk_state->backtrace_last_exn,
                                         velk_copy_string("a-last-exn"));
    if (other_thread)
      descr = velk_thread_new(b_clos);
    velk_state->backtrace_pos = -7;
    look(before);
    before.local = text(local);

    velk_recorder_start();
    poison_saved_words(a);
    {
      velk::Blocking section;
      if (other_thread) {
        EXPECT_TRUE(b_ran.wait());
      }
    }
    look(after);
    after.local = text(local);
    EXPECT_EQ(thread_table[0].active_thread, a);
    EXPECT_EQ(st_tls_get(velk_thread_key), a);
    EXPECT_EQ(velk_state->backtrace_pos, -7);
    velk_state->backtrace_pos = saved_pos;
    for (int i = 0; i < 3; ++i)
      velk_stack_pop();
    return Val_unit;
  };
  // The three closures are made up front and held in roots until they are called.
  value outer = Val_unit, inner = Val_unit;
  velk::Root outer_root(outer), inner_root(inner), b_root(b_clos);
  b_clos = velk::closure(thread_b);
  inner = velk::closure(inner_body);
  // A value under each callback makes the trap offsets of A's context non-zero.
  outer = velk::closure([&](value) {
    velk_stack_push(Val_long(100));
    value r = velk_callback_exn(inner, Val_unit);
    velk_stack_pop();
    return r;
  });
  velk_stack_push(Val_long(99));
  value result = velk_callback_exn(outer, Val_unit);
  velk_stack_pop();
  EXPECT_EQ(exception_result_text(result), "");
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();

  ASSERT_GE(before.handlers, 2u);
  EXPECT_GE(before.words.w[9], 2u) << "trap_sp_off";
  ASSERT_GE(before.callbacks, 2u);
  EXPECT_EQ(b_started.load(), other_thread);
  expect_words(after.words, before.words, "A's context after the blocking section", false);
  EXPECT_EQ(after.stack_depth, before.stack_depth);
  EXPECT_EQ(after.handlers, before.handlers);
  EXPECT_EQ(after.callbacks, before.callbacks);
  EXPECT_EQ(after.stack_top, (std::vector<std::string>{"a-stack-0", "a-stack-1", "int -17"}));
  EXPECT_EQ(after.reg0, "a-reg-0");
  EXPECT_EQ(after.local, "a-local");
  EXPECT_EQ(after.last_exn, "a-last-exn");

  // The restore in A's leave hook entered A's profiler state, whether or not B ran.
  int self = velk_recorder_thread_number();
  bool in_section = false, entered_own = false;
  for (const velk_event &ev : events) {
    if (ev.thread != self)
      continue;
    if (ev.kind == VELK_EV_ENTER_BLOCKING_SECTION)
      in_section = true;
    else if (ev.kind == VELK_EV_LEAVE_BLOCKING_SECTION && in_section)
      break;
    else if (in_section && ev.kind == VELK_EV_MEMPROF_ENTER_THREAD)
      entered_own = ev.arg == reinterpret_cast<uintnat>(a->memprof);
  }
  EXPECT_TRUE(entered_own);
  if (other_thread) {
    // And B's start entered B's, in B's thread.
    bool entered_b = false;
    for (const velk_event &ev : events)
      if (ev.kind == VELK_EV_MEMPROF_ENTER_THREAD && ev.arg == b_memprof.load())
        entered_b = ev.thread != self;
    EXPECT_TRUE(entered_b);
    velk_thread_join(descr);
    velk_thread_cleanup(Val_unit);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockingSectionTest, ::testing::Values(false, true),
                         [](const auto &info) {
                           return std::string(info.param ? "another_thread_runs_meanwhile"
                                                         : "alone_in_the_domain");
                         });

} // namespace

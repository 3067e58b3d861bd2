// SPDX-License-Identifier: MIT
// Raises and callbacks: a raise comes back to the innermost callback with local roots restored,
// the exception stays a root while in flight, the exception texts, the backtrace, and the loud
// end of a callback that finds another thread's context in the domain state.
#include <errno.h>

#include <string>
#include <vector>

#include "runtime_test.hpp"

namespace {

using velk::rt_test::is_pair;
using velk::rt_test::make_pair;
using velk::test::raised_text;

// Runs native closures through velk_callback_exn or raised_text and compares the outcome, and the
// depths and heads in velk_state, with values noted beforehand. A raise travels as a native
// exception to the innermost callback, which turns it into a result that is tested with
// Is_exception_result before Extract_exception takes it apart. The later tests overwrite one field
// of velk_state inside a callback and expect the process to end, once on a normal return and once
// on a raise. Since velk_state outlives a single callback, a test that switches something on, such
// as backtraces, switches it off again.
class Exceptions : public velk::test::RuntimeTest {};

TEST_F(Exceptions, ARaiseRestoresLocalRootsAndTheManagedStack) {
  value outer = make_pair(1, "outer");
  velk::Root r(outer);
  // Noted after the Root is made, so these values describe the state that the raise has to bring
  // back.
  velk__roots_block *roots_before = velk_state->local_roots;
  uintnat depth_before = velk_stack_depth();
  uintnat handlers_before = velk_handler_depth();
  uintnat callbacks_before = velk_callback_depth();
  uintnat depth_at_entry = 0, depth_inside = 0, handlers_inside = 0, callbacks_inside = 0;
  value clos = velk::closure([&](value) -> value {
    depth_at_entry = velk_stack_depth();
    handlers_inside = velk_handler_depth();
    callbacks_inside = velk_callback_depth();
    // Roots pushed by hand and never popped: the raise must drop them.
    value inner = Val_unit;
    // The block lies in this lambda's own frame. If local_roots still pointed at it after the
    // raise, the collection at the end of the test would read a frame that is gone.
    velk__roots_block block{velk_state->local_roots, 1, 1, {&inner}};
    velk_state->local_roots = &block;
    // The block holds the address of inner, not its value, so assigning after linking still puts
    // the new pair under the root.
    inner = make_pair(2, "inner");
    velk_stack_push(inner);
    velk_stack_push(Val_int(5));
    depth_inside = velk_stack_depth();
    velk_failwith("boom");
  });
  value result = velk_callback_exn(clos, Val_unit);
  ASSERT_TRUE(Is_exception_result(result));
  EXPECT_EQ(velk::exception_text(Extract_exception(result)), "Failure(\"boom\")");
  EXPECT_EQ(velk_state->local_roots, roots_before);
  // With a depth of d before the call, the closure sees d + 2 on entry and d + 4 after its two
  // pushes, and the caller must find d again although nothing was popped.
  EXPECT_EQ(velk_stack_depth(), depth_before);
  EXPECT_EQ(depth_at_entry, depth_before + 2) << "the callback's frame: closure and argument";
  EXPECT_EQ(depth_inside, depth_at_entry + 2);
  EXPECT_EQ(handlers_inside, handlers_before + 1);
  EXPECT_EQ(callbacks_inside, callbacks_before + 1);
  EXPECT_EQ(velk_handler_depth(), handlers_before);
  EXPECT_EQ(velk_callback_depth(), callbacks_before);
  velk_gc_collect(); // every root left is a real one
  EXPECT_TRUE(is_pair(outer, 1, "outer"));
}

TEST_F(Exceptions, TheClosureOfARunningCallbackStaysAliveAndMoves) {
  // Nothing but the callback refers to the closure: collections while it runs must keep it,
  // and the state its native code owns, alive.
  const std::string text = "owned by the closure " + std::string(64, 'x');
  std::string seen;
  // The text is captured by copy, so the closure owns its own string; seen is captured by
  // reference to carry it out. Reading the copy after three collections shows that the closure's
  // native state was not released.
  value result = velk_callback_exn(velk::closure([&seen, text](value) {
                                     for (int i = 0; i < 3; ++i) {
                                       velk::rt_test::make_pair(i, "garbage");
                                       velk_gc_collect();
                                     }
                                     // The argument is on top at 0 and the closure below it at 1.
                                     // It is read from the stack after the collections because the
                                     // collector updates that slot if the closure moves.
                                     value self = velk_stack_peek(1);
                                     seen = text;
                                     return Val_bool(velk_is_valid_value(self) &&
                                                     Tag_val(self) == Closure_tag);
                                   }),
                                   Val_int(3));
  EXPECT_EQ(result, Val_true);
  EXPECT_EQ(seen, text);
}

TEST_F(Exceptions, NestedCallbacksCatchTheirOwnRaises) {
  value inner = velk::closure([](value) -> value { velk_failwith("inner"); });
  // Building the outer closure allocates, so the inner one needs a root until the outer one's
  // environment holds it.
  velk::Root ri(inner);
  value outer = velk::closure_with_env(
      [](value self, value) -> value {
        value r = velk_callback_exn(velk::env(self, 0), Val_unit);
        if (!Is_exception_result(r))
          return Val_int(0);
        // Tells three outcomes apart: 42 when the inner callback has been left and only this one
        // counts, 41 when the depth is wrong, and 0 above when no raise arrived.
        return Val_int(41 + (velk_callback_depth() == 1));
      },
      {inner});
  EXPECT_EQ(velk_callback_exn(outer, Val_unit), Val_int(42));
}

TEST_F(Exceptions, NativeCodeMayCatchARaiseOutsideAnyCallback) {
  // A thread that leaves the runtime for good (a foreign thread whose registration fails) may
  // catch a raise that has no callback to go to.
  bool caught = false;
  try {
    velk_failwith("caught by native code");
  } catch (...) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  // No callback was entered, so the handler depth must be zero. The raise that follows shows that
  // catching the first one by hand left nothing behind that disturbs the next.
  EXPECT_EQ(velk_handler_depth(), 0u);
  EXPECT_EQ(raised_text([] { velk_failwith("and the runtime goes on"); }),
            "Failure(\"and the runtime goes on\")");
}

TEST_F(Exceptions, TheExceptionStaysARootWhileNativeCodeCleansUp) {
  value clos = velk::closure([](value) -> value {
    try {
      velk_failwith("kept across collections");
    } catch (...) {
      // Clean-up that allocates and collects while the exception is in flight.
      for (int i = 0; i < 3; ++i) {
        make_pair(i, "garbage");
        // No local root here refers to the exception, so only the runtime's own hold on it can
        // bring it through these collections.
        velk_gc_collect();
      }
      // Rethrows the same native exception, so the unwinding goes on to the callback, which still
      // has to find the managed exception intact.
      throw;
    }
  });
  value result = velk_callback_exn(clos, Val_unit);
  ASSERT_TRUE(Is_exception_result(result));
  value exn = Extract_exception(result);
  EXPECT_TRUE(velk_is_valid_value(exn));
  EXPECT_EQ(velk::exception_text(exn), "Failure(\"kept across collections\")");
}

TEST_F(Exceptions, ErrorsRaiseTheirExceptions) {
  struct Case {
    const char *name;
    std::function<void()> raise;
    std::string text;
  };
  char buf[128];
  // The system's wording for an error differs between platforms, so the expected text is built
  // from the runtime's own answer.
  const std::string eperm = velk_strerror(EPERM, buf, sizeof buf);
  // ENOMEM is the special case of velk_check_error: it gives a plain Out_of_memory and drops the
  // "Thread.create" prefix, while EPERM keeps its prefix inside Sys_error.
  const Case cases[] = {
      {"failwith", [] { velk_failwith("no"); }, "Failure(\"no\")"},
      {"out_of_memory", [] { velk_raise_out_of_memory(); }, "Out_of_memory"},
      {"check_error_enomem", [] { velk_check_error(ENOMEM, "Thread.create"); }, "Out_of_memory"},
      {"check_error", [] { velk_check_error(EPERM, "Thread.join"); },
       "Sys_error(\"Thread.join: " + eperm + "\")"},
      {"check_error_zero", [] { velk_check_error(0, "nothing"); }, ""},
      {"integer_argument", [] { velk_raise(velk_make_exception("Exit", Val_int(3))); }, "Exit(3)"},
      {"stat_alloc",
       [] {
         // Armed inside the lambda, just before the allocation it should hit, so that whatever
         // raised_text allocates before calling the lambda is not the one to fail.
         velk_fault_arm(VELK_FAULT_STAT_ALLOC, 0, 1);
         velk_stat_alloc(8);
       },
       "Out_of_memory"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(raised_text(c.raise), c.text) << c.name;
}

TEST_F(Exceptions, FormattedExceptionsAreCountedNativeBlocks) {
  struct velk_live_counts before, after;
  velk_live_counts(&before);
  // The text is one native block that the caller owns and gives back with velk_stat_free: the
  // count goes from n to n + 1 and back to n. The exception itself adds nothing to it.
  char *text = velk_format_exception(velk_make_exception("Not_found", Val_unit));
  velk_live_counts(&after);
  EXPECT_STREQ(text, "Not_found");
  EXPECT_EQ(after.stat_blocks, before.stat_blocks + 1);
  velk_stat_free(text);
  velk_live_counts(&after);
  EXPECT_EQ(after.stat_blocks, before.stat_blocks);
}

TEST_F(Exceptions, BacktraceRecordsEachRaiseOfTheSameException) {
  velk_record_backtrace(1);
  value clos = velk::closure([](value) -> value {
    value exn = velk_make_exception("Failure", velk_copy_string("traced"));
    velk::Root r(exn);
    // The environment hands the inner closure this very exception. Raising the extracted value
    // again below is then a second raise of the same one, so its entry is added to the first.
    value again = velk::closure_with_env(
        [](value self, value) -> value { velk_raise_at(velk::env(self, 0), "first place"); },
        {exn});
    value res = velk_callback_exn(again, Val_unit);
    velk_raise_at(Extract_exception(res), "second place");
  });
  value result = velk_callback_exn(clos, Val_unit);
  ASSERT_TRUE(Is_exception_result(result));
  EXPECT_EQ(velk_state->backtrace_pos, 2);
  EXPECT_EQ(velk_state->backtrace_last_exn, Extract_exception(result));
  ::testing::internal::CaptureStderr();
  velk_print_exception_backtrace();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Raised at first place\nRaised at second place\n");
  // A new exception starts a new backtrace.
  raised_text([] { velk_raise_at(velk_make_exception("Exit", Val_unit), "elsewhere"); });
  // The position is 1 and not 3: a different exception drops the two entries recorded before it.
  EXPECT_EQ(velk_state->backtrace_pos, 1);
  velk_record_backtrace(0);
}

TEST_F(Exceptions, WarningsSwitch) {
  EXPECT_EQ(velk_runtime_warnings_active(), 0);
  velk_set_runtime_warnings(1);
  EXPECT_EQ(velk_runtime_warnings_active(), 1);
  velk_set_runtime_warnings(0);
  EXPECT_EQ(velk_runtime_warnings_active(), 0);
}

// ---- A context that is not the callback's own ----------------------------------------------

// Each case, inside a callback, replaces one switched field with what another thread would have
// left there; the callback's end must notice.
struct Corruption {
  const char *name;
  // A plain function pointer, so a case cannot capture anything; what it installs has to be static
  // or allocated.
  void (*corrupt)();
  // Matched as a pattern anywhere in the dying process's error output, so a part of the message is
  // enough.
  const char *message;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// Corruption. Without it a failing case would be printed as raw bytes.
void PrintTo(const Corruption &c, std::ostream *os) {
  *os << c.name;
}

// Only the addresses matter: they differ from whatever the callback itself put into the chain.
velk_exception_context foreign_handler{nullptr, nullptr};
c_stack_link foreign_link{nullptr, nullptr};

const Corruption corruptions[] = {
    {"exn_handler", [] { velk_state->exn_handler = &foreign_handler; },
     "exception handler chain corrupted"},
    {"external_raise", [] { velk_state->external_raise = &foreign_handler; },
     "external raise context corrupted"},
    {"c_stack", [] { velk_state->c_stack = &foreign_link; }, "callback chain corrupted"},
    {"current_stack", [] { velk_state->current_stack = velk_alloc_main_stack(64); },
     "ends on another managed stack"},
    {"trap_sp_off", [] { velk_state->trap_sp_off += 3; }, "trap offsets corrupted"},
    {"trap_barrier_off", [] { velk_state->trap_barrier_off = 1; }, "trap offsets corrupted"},
    {"local_roots",
     [] {
       // Static because the lambda has returned by the time the callback's end looks at
       // local_roots; automatic variables would be gone by then.
       static value v = Val_unit;
       static velk__roots_block foreign{nullptr, 1, 1, {&v}};
       velk_state->local_roots = &foreign;
     },
     "without restoring its local roots"},
};

// A raise needs no check of local_roots: the callback it arrives at puts its own back, whatever
// the frames it unwound left there.
std::vector<Corruption> corruptions_a_raise_notices() {
  std::vector<Corruption> noticed;
  // The filter goes by name and keeps six of the seven cases. If the entry is renamed in the
  // table, it slips through, and the raise test waits for a death that does not come.
  for (const Corruption &c : corruptions)
    if (std::string(c.name) != "local_roots")
      noticed.push_back(c);
  return noticed;
}

class CorruptedContextDeathTest : public ::testing::TestWithParam<Corruption> {
protected:
  void SetUp() override {
    // In this style the child runs the test program afresh up to the death statement instead of
    // continuing from a bare fork, which matters in a process that may have several threads. SetUp
    // therefore runs in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    velk::test::start_runtime();
  }
};
using CorruptedContextAtReturnDeathTest = CorruptedContextDeathTest;
using CorruptedContextAtRaiseDeathTest = CorruptedContextDeathTest;

TEST_P(CorruptedContextAtReturnDeathTest, EndsTheProcessWhenTheCallbackReturns) {
  const Corruption &c = GetParam();
  // The field is overwritten in the child process only, so the parent's runtime stays usable for
  // the next case.
  EXPECT_DEATH(velk_callback_exn(velk::closure([&c](value) {
                                   c.corrupt();
                                   return Val_unit;
                                 }),
                                 Val_unit),
               c.message);
}

TEST_P(CorruptedContextAtRaiseDeathTest, EndsTheProcessWhenARaiseArrives) {
  const Corruption &c = GetParam();
  EXPECT_DEATH(velk_callback_exn(velk::closure([&c](value) -> value {
                                   c.corrupt();
                                   // Leaves the closure by a raise instead of a return, so the
                                   // check under test is the one made where the raise arrives.
                                   velk_failwith("unwinding");
                                 }),
                                 Val_unit),
               c.message);
}

// googletest needs names that are unique within a suite and made of letters, digits and
// underscores. The two trap offset cases share a message, so the field name is what separates
// them.
std::string corruption_name(const ::testing::TestParamInfo<Corruption> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(SwitchedFields, CorruptedContextAtReturnDeathTest,
                         ::testing::ValuesIn(corruptions), corruption_name);
INSTANTIATE_TEST_SUITE_P(SwitchedFields, CorruptedContextAtRaiseDeathTest,
                         ::testing::ValuesIn(corruptions_a_raise_notices()), corruption_name);

using ExceptionsDeathTest = Exceptions;

TEST_F(ExceptionsDeathTest, MisplacedRegistersAndBacktracesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        velk_reg_set(0, Val_int(1));
        velk_state->gc_regs = velk_state->gc_regs + 1;
        velk_gc_collect();
      },
      "register area of domain 0 does not belong to its buckets");
  // Recording has to be on for the raise to use the position, which was set beyond the buffer's
  // size beforehand.
  EXPECT_DEATH(
      {
        velk_record_backtrace(1);
        velk_state->backtrace_pos = VELK_BACKTRACE_SIZE + 5;
        raised_text([] { velk_failwith("x"); });
      },
      "backtrace position .* is out of range");
}

TEST_F(ExceptionsDeathTest, FatalErrorsAndUncaughtRaisesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(velk_fatal_error("the end"), "Fatal error: the end");
  // Nothing catches it: not even the test framework, past a noexcept frame.
  auto raise_uncaught = []() noexcept { velk_failwith("nobody catches this"); };
  // The pattern is a regular expression, so the parentheses of the exception's text are escaped.
  EXPECT_DEATH(raise_uncaught(),
               "Fatal error: exception Failure\\(\"nobody catches this\"\\) raised outside any "
               "handler");
}

} // namespace

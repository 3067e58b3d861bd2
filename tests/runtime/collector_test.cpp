// SPDX-License-Identifier: MIT
// The collector: it moves every live block, every kind of reported root sees the new address
// with the contents intact, a root nobody reported is caught, dead custom blocks are finalized
// exactly once, and the heap grows when live data needs it.
#include <set>

#include "runtime_test.hpp"

namespace {

using velk::rt_test::is_pair;
using velk::rt_test::make_pair;

// Adds nothing to the base fixture, which starts the runtime with its defaults. `EveryRoot`,
// `SmallHeap` and the stress cases call `start_runtime` themselves, because they need a parameter,
// a configuration or an environment variable in place first.
class Collector : public velk::test::RuntimeTest {};

// ---- Every kind of root ------------------------------------------------------------------

// One kind of root: install a value into it, read it back, take it out.
struct RootKind {
  // Doubles as the test's name suffix and as the text stored in the moved pair, so it has to stay
  // a valid gtest name.
  const char *name;
  // Plain function pointers, so the lambdas in the table cannot capture; whatever a kind needs
  // between `install` and `remove` lives in the globals below.
  void (*install)(value v);
  // Reads the root itself each time, never a saved copy, so after a collection it gives the
  // address the collector wrote there.
  value (*get)();
  void (*remove)();
};

// gtest calls this to print the parameter; without it a failure would dump the struct's raw bytes.
void PrintTo(const RootKind &c, std::ostream *os) {
  *os << c.name;
}

// Global because the domain's list of local roots points at it from `install` to `remove`, long
// after the installing lambda has returned.
velk__roots_block local_block;
value local_slot = Val_unit;
value global_slot = Val_unit;
value hook_slot = Val_unit;

// A thread context that is not the running one, reported the way a threads library reports the
// contexts of its waiting threads: through the scan hook and velk_do_local_roots.
struct SideContext {
  // Null for the kinds that test only the context's local roots or registers.
  stack_info *stack = nullptr;
  value local = Val_unit;
  velk__roots_block roots{};
  value regs[VELK_GC_REGS];
};
SideContext side;

// Passes both the value and the slot's address: the address is what lets the collector's action
// replace the old pointer with the new one.
void scan_hook_slot(scanning_action action, scanning_action_flags, void *data,
                    velk_domain_state *dom) {
  // Reports the slot for domain 0 alone, so it is not reported again if the hook is called for
  // another domain.
  if (dom->id == 0)
    action(data, hook_slot, &hook_slot);
}

void scan_side_context(scanning_action action, scanning_action_flags flags, void *data,
                       velk_domain_state *dom) {
  // One call covers the three places a waiting context keeps values: its local roots, its stack
  // and its saved registers. The three `..._of_another_context` kinds each put the pair in a
  // different one of them.
  if (dom->id == 0)
    velk_do_local_roots(action, flags, data, &side.roots, side.stack, side.regs);
}

const RootKind root_kinds[] = {
    {"local_roots",
     [](value v) {
       local_slot = v;
       // Pushed at the head of the domain's list. The former head stays in `next`, which `remove`
       // puts back, so removal is right only while this block is still the head.
       local_block = velk__roots_block{velk_state->local_roots, 1, 1, {&local_slot}};
       velk_state->local_roots = &local_block;
     },
     [] { return local_slot; }, [] { velk_state->local_roots = local_block.next; }},
    {"managed_stack", [](value v) { velk_stack_push(v); }, [] { return velk_stack_peek(0); },
     [] { velk_stack_pop(); }},
    {"register_area", [](value v) { velk_reg_set(2, v); }, [] { return velk_reg_get(2); },
     [] { velk_reg_set(2, Val_unit); }},
    {"generational_global_root",
     [](value v) {
       // Registration comes first, since modifying an unregistered root is fatal; the slot holds
       // an immediate value until the second call stores the pair.
       velk_register_generational_global_root(&global_slot);
       velk_modify_generational_global_root(&global_slot, v);
     },
     [] { return global_slot; }, [] { velk_remove_generational_global_root(&global_slot); }},
    {"domain_last_exception",
     [](value v) { velk_modify_generational_global_root(&velk_state->backtrace_last_exn, v); },
     [] { return velk_state->backtrace_last_exn; },
     [] { velk_modify_generational_global_root(&velk_state->backtrace_last_exn, Val_unit); }},
    {"scan_hook",
     [](value v) {
       // The slot is filled before the hook is published, so a scan through the hook finds the new
       // value.
       hook_slot = v;
       velk_scan_roots_hook.store(scan_hook_slot);
     },
     [] { return hook_slot; }, [] { velk_scan_roots_hook.store(nullptr); }},
    {"stack_of_another_context",
     [](value v) {
       side.stack = velk_alloc_main_stack(16);
       *--side.stack->sp = v;
       // The scan is handed the whole array, and `regs` has no initializer of its own, so each
       // entry must hold a proper value before the hook is set.
       for (value &r : side.regs)
         r = Val_unit;
       side.roots = velk__roots_block{nullptr, 1, 1, {&side.local}};
       velk_scan_roots_hook.store(scan_side_context);
     },
     [] { return *side.stack->sp; },
     [] {
       // The hook goes first: a collection after the free would otherwise scan a stack that no
       // longer exists.
       velk_scan_roots_hook.store(nullptr);
       velk_free_stack(side.stack);
     }},
    {"local_roots_of_another_context",
     [](value v) {
       // No stack and only immediates in the registers, so the pair can be found through the local
       // roots alone.
       side.stack = nullptr;
       side.local = v;
       for (value &r : side.regs)
         r = Val_unit;
       side.roots = velk__roots_block{nullptr, 1, 1, {&side.local}};
       velk_scan_roots_hook.store(scan_side_context);
     },
     [] { return side.local; }, [] { velk_scan_roots_hook.store(nullptr); }},
    {"registers_of_another_context",
     [](value v) {
       side.stack = nullptr;
       side.local = Val_unit;
       for (value &r : side.regs)
         r = Val_unit;
       // The last register, so a scan that stops one short would miss the pair.
       side.regs[VELK_GC_REGS - 1] = v;
       side.roots = velk__roots_block{nullptr, 1, 1, {&side.local}};
       velk_scan_roots_hook.store(scan_side_context);
     },
     [] { return side.regs[VELK_GC_REGS - 1]; }, [] { velk_scan_roots_hook.store(nullptr); }},
};

class EveryRoot : public ::testing::TestWithParam<RootKind> {
protected:
  void SetUp() override { velk::test::start_runtime(); }
};

TEST_P(EveryRoot, SeesTheMovedBlockWithItsContents) {
  const RootKind &kind = GetParam();
  // The pair goes straight into the root under test. A `velk::Root` here would keep it alive and
  // hide a kind that the collector does not scan.
  kind.install(make_pair(42, kind.name));
  // Twice: the second collection copies back into the space the first one left.
  for (int round = 0; round < 2; ++round) {
    // Left unrooted on purpose: it must keep the old address so that the checks below can show
    // that the block moved and that the old address became invalid. It is read anew in each round,
    // because the second collection may bring the block back to where it first was.
    value before = kind.get();
    velk_gc_collect();
    value after = kind.get();
    EXPECT_NE(after, before) << kind.name << ": round " << round;
    EXPECT_FALSE(velk_is_valid_value(before)) << kind.name;
    EXPECT_TRUE(is_pair(after, 42, kind.name)) << kind.name << ": round " << round;
  }
  kind.remove();
}

INSTANTIATE_TEST_SUITE_P(Roots, EveryRoot, ::testing::ValuesIn(root_kinds),
                         [](const ::testing::TestParamInfo<RootKind> &info) {
                           return std::string(info.param.name);
                         });

// ---- Roots nobody reported ---------------------------------------------------------------

TEST_F(Collector, AValueNobodyReportedIsNoLongerValid) {
  // `velk::Root` refers to the variable and the collector updates it in place, which is why
  // `rooted` can be read directly after the collection.
  value rooted = make_pair(1, "rooted");
  velk::Root r(rooted);
  value forgotten = make_pair(2, "forgotten");
  // Shows that the later false result comes from the collection and not from a value that was
  // never valid.
  ASSERT_TRUE(velk_is_valid_value(forgotten));
  velk_gc_collect();
  EXPECT_FALSE(velk_is_valid_value(forgotten));
  EXPECT_TRUE(is_pair(rooted, 1, "rooted"));
}

using CollectorDeathTest = Collector;

TEST_F(CollectorDeathTest, TouchingAValueNobodyReportedFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the statement in a freshly started child process. The volatile read
  // keeps the compiler from dropping a load whose result is unused, and the empty pattern accepts
  // any output, since the fault itself is what counts.
  EXPECT_DEATH(
      {
        value forgotten = make_pair(2, "forgotten");
        velk_gc_collect();
        volatile value field = Field(forgotten, 0);
        (void)field;
      },
      "");
}

TEST_F(CollectorDeathTest, ARootThatHoldsNoHeapValueIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static value not_in_heap[2];
  // Points at the second element so that the word before it, where a block's header would be,
  // still belongs to the array.
  static value bogus = reinterpret_cast<value>(&not_in_heap[1]);
  EXPECT_DEATH(
      {
        velk_register_generational_global_root(&bogus);
        velk_gc_collect();
      },
      "not a value of the heap");
}

TEST_F(CollectorDeathTest, AModifiedRootMustBeRegistered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static value unregistered = Val_unit;
  // The new value is an immediate, so the failure can only be about the address of the root, not
  // about what is stored.
  EXPECT_DEATH(velk_modify_generational_global_root(&unregistered, Val_int(3)),
               "is not a registered root");
  // Another word of a domain's state is not its last-exception root.
  EXPECT_DEATH(velk_modify_generational_global_root(
                   reinterpret_cast<value *>(&velk_state->trap_sp_off), Val_int(3)),
               "is not a registered root");
}

TEST_F(CollectorDeathTest, ADomainsLastExceptionRootStaysRegistered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This is why the `domain_last_exception` kind above ends by storing `Val_unit` instead of
  // removing its root.
  EXPECT_DEATH(velk_remove_generational_global_root(&velk_state->backtrace_last_exn),
               "is a domain's last-exception root, which stays registered");
}

// ---- Structure survives ------------------------------------------------------------------

TEST_F(Collector, SharingAndCyclesSurvive) {
  value shared = make_pair(5, "shared");
  velk::Root r1(shared);
  value a = velk_alloc_3(1, shared, shared, Val_unit);
  velk::Root r2(a);
  // Possible only once the block exists, so the field starts as `Val_unit`. A collector that did
  // not recognize an already moved block would never finish copying this one.
  Field(a, 2) = a; // a cycle through itself
  velk_gc_collect();
  // Copying once per reference would give the two fields different addresses; the next check ties
  // them to the address in the separately rooted variable as well.
  EXPECT_EQ(Field(a, 0), Field(a, 1));
  EXPECT_EQ(Field(a, 0), shared);
  EXPECT_EQ(Field(a, 2), a);
  EXPECT_TRUE(is_pair(shared, 5, "shared"));
  struct velk_gc_stats stats;
  velk_gc_stats(&stats);
  EXPECT_GE(stats.collections, 1u);
  EXPECT_GT(stats.words_copied_last, 0u);
}

TEST_F(Collector, ClosureCodeIsKeptAndItsEnvironmentMoves) {
  value env = make_pair(8, "env");
  velk::Root r(env);
  value clos =
      velk::closure_with_env([](value self, value) { return Field(velk::env(self, 0), 0); }, {env});
  velk::Root rc(clos);
  velk_gc_collect();
  // Runs the code after the move: it takes slot 0 of the closure's environment, the pair, and
  // returns the pair's first field, 8.
  EXPECT_EQ(velk_callback_exn(clos, Val_unit), Val_long(8));
  EXPECT_EQ(velk::env(clos, 0), env);
}

// ---- Finalizers --------------------------------------------------------------------------

std::set<intnat> finalized;
// Counted beside the set, because inserting the same id twice would leave the set unchanged and
// hide a second run.
int finalize_calls = 0;

// Runs from within a collection, so it only reads the payload and updates C++ data; it allocates
// nothing on the managed heap.
void finalize_payload(value v) {
  ++finalize_calls;
  finalized.insert(*static_cast<intnat *>(Data_custom_val(v)));
}

const custom_operations payload_ops = {
    "velk.test.payload", finalize_payload, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

value make_payload(intnat id) {
  value v = velk_alloc_custom(&payload_ops, sizeof(intnat), 0, 1);
  *static_cast<intnat *>(Data_custom_val(v)) = id;
  return v;
}

// Counted from before the first payload: the collector stress mode collects at each allocation,
// so some dead payloads are finalized before the first explicit collection.
TEST_F(Collector, DeadCustomBlocksAreFinalizedOnceAndLiveOnesNot) {
  struct velk_gc_stats before;
  velk_gc_stats(&before);
  value live = make_payload(100);
  velk::Root r(live);
  // The results are dropped, so each of these payloads is dead as soon as it is made.
  for (intnat i = 0; i < 10; ++i)
    make_payload(i);
  velk_gc_collect();
  EXPECT_EQ(finalize_calls, 10);
  EXPECT_EQ(finalized, (std::set<intnat>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  velk_gc_collect();
  EXPECT_EQ(finalize_calls, 10) << "a finalizer ran twice";
  EXPECT_EQ(*static_cast<intnat *>(Data_custom_val(live)), 100);
  // Clears the rooted variable, which drops the last reference although `r` itself is still in
  // scope.
  live = Val_unit;
  velk_gc_collect();
  EXPECT_EQ(finalize_calls, 11);
  EXPECT_EQ(finalized.count(100), 1u);
  struct velk_gc_stats after;
  velk_gc_stats(&after);
  // The runtime's own count must agree: ten dropped payloads plus the live one released later.
  EXPECT_EQ(after.finalizers_run - before.finalizers_run, 11u);
}

// ---- Growth --------------------------------------------------------------------------------

class SmallHeap : public ::testing::Test {
protected:
  void SetUp() override {
    velk_runtime_config config{};
    // Set before the start, because the initial heap size is part of the configuration the runtime
    // starts with.
    config.heap_wsize = 4096;
    velk::test::start_runtime(&config);
  }
};

TEST_F(SmallHeap, GrowsWhenLiveDataNeedsMoreThanASemispace) {
  struct velk_gc_stats start;
  velk_gc_stats(&start);
  // An immediate marks the end of the list, which is what stops the `Is_block` walk below.
  value list = Val_int(0);
  velk::Root r(list);
  const int n = 5000; // 4 words a cell with the header: far more than 4096 words
  for (int i = 0; i < n; ++i)
    list = velk_alloc_3(0, Val_int(i), list, Val_unit);
  value big = velk_alloc(20000, 0); // more than the initial semispace at once
  velk::Root rb(big);
  // Stored in the very last field, so the list survives through `big` only if the whole large
  // block is scanned.
  Field(big, 19999) = list;
  velk_gc_collect();
  struct velk_gc_stats end;
  velk_gc_stats(&end);
  EXPECT_GT(end.heap_wsize, start.heap_wsize);
  // The live data is 5000 cells of 4 words, 20000 in all, plus 20000 fields and one header for
  // `big`: 40001 words at least.
  EXPECT_GE(end.words_copied_last, static_cast<uintnat>(4 * n + 20001));
  // The head is the cell made last, so the walk meets 4999 first and counts down to 0. Ending at
  // exactly -1 shows that no cell was lost or added.
  int expected = n - 1;
  for (value cell = Field(big, 19999); Is_block(cell); cell = Field(cell, 1), --expected)
    ASSERT_EQ(Field(cell, 0), Val_int(expected));
  EXPECT_EQ(expected, -1);
}

// ---- Strings and comparison ---------------------------------------------------------------

TEST_F(Collector, StringsKeepTheirLengthAndTerminator) {
  // Lengths 0 to 19 cross several word boundaries. With 8-byte words, length 7 still fits in one
  // word with its terminator, (7 + 8) / 8 = 1, while length 8 needs a second.
  for (size_t len = 0; len < 20; ++len) {
    std::string text(len, 'x');
    value s = velk_copy_string(text.c_str());
    EXPECT_EQ(velk_string_length(s), len);
    EXPECT_EQ(String_val(s)[len], '\0');
    EXPECT_EQ(Wosize_val(s), (len + sizeof(value)) / sizeof(value));
  }
}

int compare_payloads(value a, value b) {
  intnat x = *static_cast<intnat *>(Data_custom_val(a));
  intnat y = *static_cast<intnat *>(Data_custom_val(b));
  // Gives -1, 0 or 1. Comparing instead of subtracting avoids overflow for payloads far apart.
  return x < y ? -1 : x > y;
}
const custom_operations ordered_ops = {
    "velk.test.ordered", nullptr, compare_payloads, nullptr, nullptr, nullptr, nullptr, nullptr};

value make_ordered(intnat n) {
  value v = velk_alloc_custom(&ordered_ops, sizeof(intnat), 0, 1);
  *static_cast<intnat *>(Data_custom_val(v)) = n;
  return v;
}

TEST_F(Collector, CompareIsStructural) {
  struct Case {
    int line;
    // Functions rather than ready values: the table's fields are not roots, so a value stored here
    // would go stale at the first collection.
    std::function<value()> a, b;
    int expected;
  };
  const Case cases[] = {
      {__LINE__, [] { return Val_int(1); }, [] { return Val_int(2); }, -1},
      {__LINE__, [] { return Val_int(-3); }, [] { return Val_int(-3); }, 0},
      {__LINE__, [] { return Val_int(7); }, [] { return make_pair(0, ""); }, -1},
      {__LINE__, [] { return make_pair(1, "abc"); }, [] { return make_pair(1, "abc"); }, 0},
      {__LINE__, [] { return make_pair(1, "abc"); }, [] { return make_pair(1, "abd"); }, -1},
      {__LINE__, [] { return make_pair(2, "a"); }, [] { return make_pair(1, "z"); }, 1},
      {__LINE__, [] { return velk_copy_string("ab"); }, [] { return velk_copy_string("abc"); }, -1},
      {__LINE__, [] { return make_ordered(5); }, [] { return make_ordered(3); }, 1},
      {__LINE__, [] { return make_ordered(4); }, [] { return make_ordered(4); }, 0},
  };
  for (const Case &c : cases) {
    value a = c.a();
    // Building `b` may collect, so `a` must be rooted by then.
    velk::Root r(a);
    value b = c.b();
    EXPECT_EQ(velk_compare(a, b), c.expected) << "case at line " << c.line;
    // Swapping the operands must flip the sign, which also runs each unequal case in the other
    // direction.
    EXPECT_EQ(velk_compare(b, a), -c.expected) << "case at line " << c.line;
  }
}

TEST_F(Collector, ComparingClosuresRaises) {
  value f1 = velk::closure([](value) { return Val_unit; });
  velk::Root r1(f1);
  value f2 = velk::closure([](value) { return Val_unit; });
  velk::Root r2(f2);
  // The closures are wrapped in otherwise equal blocks, so the comparison has to descend into the
  // fields before it meets them.
  value g = velk_alloc_3(0, f1, Val_unit, Val_unit);
  velk::Root rg(g);
  value h = velk_alloc_3(0, f2, Val_unit, Val_unit);
  velk::Root rh(h);
  EXPECT_EQ(velk::test::raised_text([&] { velk_compare(g, h); }),
            "Invalid_argument(\"compare: functional value\")");
}

// ---- The collector stress mode ------------------------------------------------------------

// The runtime reads VELK_GC_STRESS when it starts, so each case starts it in its own process.
void start_runtime_with_gc_stress(const char *period) {
  // Must come before the start; the final 1 overwrites a value inherited from the environment.
  setenv("VELK_GC_STRESS", period, 1);
  velk::test::start_runtime();
}

// Every third allocation of the process collects first: the count of collections follows the
// count of allocations exactly, whatever the heap's size.
TEST(CollectorStress, EveryNthAllocationCollects) {
  start_runtime_with_gc_stress("3");
  struct velk_gc_stats before {};
  velk_gc_stats(&before);
  for (int i = 0; i < 30; ++i)
    velk_alloc(1, 0);
  struct velk_gc_stats after {};
  velk_gc_stats(&after);
  // 30 / 3 = 10. Any 30 consecutive allocations contain exactly 10 that are due, so allocations
  // made during the start do not matter.
  EXPECT_EQ(after.collections - before.collections, 10u);
}

// Empty is off, as 0 and unset are: no allocation collects first (thirty small ones fit in the
// heap many times over). An empty VELK_TICK_MS, by contrast, is refused (tick_period_test.cpp).
class CollectorStressOff : public ::testing::TestWithParam<const char *> {};

TEST_P(CollectorStressOff, NoAllocationCollects) {
  start_runtime_with_gc_stress(GetParam());
  struct velk_gc_stats before {};
  velk_gc_stats(&before);
  for (int i = 0; i < 30; ++i)
    velk_alloc(1, 0);
  struct velk_gc_stats after {};
  velk_gc_stats(&after);
  EXPECT_EQ(after.collections, before.collections);
}

INSTANTIATE_TEST_SUITE_P(Periods, CollectorStressOff, ::testing::Values("", "0"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(*info.param == '\0' ? "Empty" : "Zero");
                         });

// A closure's environment is copied before the closure and its code holder are allocated: with
// a collection at the first of them, a value read afterwards from the caller's list would point
// into the space the collector has just left.
TEST(CollectorStress, ClosureEnvironmentSurvivesACollectionAtEachAllocation) {
  start_runtime_with_gc_stress("1");
  value text = velk_copy_string("environment");
  // With a period of 1 the very next allocation collects, so each value is rooted before another
  // one is made.
  velk::Root text_root(text);
  value other = make_pair(7, "other");
  velk::Root other_root(other);
  value clos = velk::closure_with_env([](value, value) { return Val_unit; }, {text, other});
  velk::Root clos_root(clos);
  velk_gc_collect();
  // An assertion, because reading the string through a stale address below could fault instead of
  // failing the test.
  ASSERT_TRUE(velk_is_valid_value(velk::env(clos, 0)));
  EXPECT_EQ(std::string(String_val(velk::env(clos, 0))), "environment");
  EXPECT_TRUE(is_pair(velk::env(clos, 1), 7, "other"));
}

// Read as VELK_TICK_MS is: digits only, no sign and no blank, and the same form of refusal.
struct BadPeriod {
  const char *name;
  const char *text;
};

void PrintTo(const BadPeriod &p, std::ostream *os) {
  *os << p.name;
}

// Does not start the runtime in the fixture: the start is the statement expected to die, and it
// belongs in the child process.
class CollectorStressDeathTest : public ::testing::TestWithParam<BadPeriod> {};

// `text` as a regular expression that matches it alone.
std::string literally(const std::string &text) {
  // Puts a backslash before each special character. Without it the pattern `"+5"` would mean one
  // or more quotes followed by 5 and would not match the quoted text.
  std::string out;
  for (char c : text) {
    if (std::string(".^$*+?()[]{}|\\").find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

TEST_P(CollectorStressDeathTest, ABadPeriodEndsTheStartWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set inside the dying statement, so the parent's environment stays as it was.
  EXPECT_DEATH(start_runtime_with_gc_stress(GetParam().text),
               "velk_runtime_init: VELK_GC_STRESS=\"" + literally(GetParam().text) +
                   "\" is not a whole number from 0 to 1099511627776");
}

INSTANTIATE_TEST_SUITE_P(
    Values, CollectorStressDeathTest,
    ::testing::Values(BadPeriod{"Letters", "x"}, BadPeriod{"TrailingUnit", "12x"},
                      BadPeriod{"Negative", "-1"}, BadPeriod{"Signed", "+5"},
                      BadPeriod{"LeadingBlank", " 5"}, BadPeriod{"LeadingTab", "\t7"},
                      BadPeriod{"TrailingBlank", "5 "}, BadPeriod{"AboveRange", "1099511627777"},
                      BadPeriod{"Overflowing", "99999999999999999999"}),
    [](const ::testing::TestParamInfo<BadPeriod> &info) { return std::string(info.param.name); });

} // namespace

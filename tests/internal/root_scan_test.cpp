// SPDX-License-Identifier: MIT
// The collector's view of threads that are not running: the root-scanning hook reports every
// record's descriptor and last exception, and the saved stack, local roots and registers of
// every record but the active one; then it passes the call on to the hook it replaced.
#include <string.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal.h"
#include "registry_support.hpp"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

std::string text(value v) {
  if (!Is_block(v) || !velk_is_valid_value(v))
    return "<not a live block>";
  return Tag_val(v) == String_tag ? std::string(String_val(v)) : "<a block>";
}

// A record's saved context, filled by the test: values on its saved stack, one local root,
// a register area. Must outlive the record's time in the ring.
struct SavedContext {
  value local = Val_unit;
  velk__roots_block block{};
  value regs[VELK_GC_REGS] = {Val_unit, Val_unit, Val_unit, Val_unit};

  void attach(velk_thread_t th) {
    block.next = nullptr;
    block.ntables = 1;
    block.nitems = 1;
    block.tables[0] = &local;
    th->local_roots = &block;
    th->gc_regs = regs;
  }
  static void push(velk_thread_t th, value v) {
    stack_info *s = th->current_stack;
    ASSERT_GT(s->sp, s->limit);
    *--s->sp = v;
  }
  static void clear(velk_thread_t th) {
    th->current_stack->sp = th->current_stack->base;
    th->local_roots = nullptr;
    th->gc_regs = nullptr;
  }
  // Whether `p` is one of this context's root words or a word of th's saved stack.
  bool holds(velk_thread_t th, const value *p) const {
    if (p == &local || (p >= regs && p < regs + VELK_GC_REGS))
      return true;
    stack_info *s = th->current_stack;
    return s != nullptr && p >= s->sp && p < s->base;
  }
};

class RootScanTest : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    velk_thread_initialize(Val_unit);
    active = thread_table[0].active_thread;
    ASSERT_NE(active, nullptr);
  }
  void TearDown() override { prev_scan_roots_hook = saved_prev; }

  // A record linked after the active one, with a descriptor whose start closure is a string.
  velk_thread_t add_record(const char *name) {
    velk_thread_t th = thread_alloc_and_add();
    EXPECT_NE(th, nullptr);
    th->descr = velk_thread_new_descriptor(velk_copy_string(name));
    return th;
  }
  void remove_record(velk_thread_t th) {
    th->prev->next = th->next;
    th->next->prev = th->prev;
    velk_thread_free_info(th);
  }

  velk_thread_t active = nullptr;
  scan_roots_hook saved_prev = prev_scan_roots_hook;
};

// ---- A real collection -------------------------------------------------------------------------

TEST_F(RootScanTest, MovingCollectionUpdatesEveryRecordsRootsInPlace) {
  velk_thread_t saved = add_record("saved-clos");
  velk_thread_t stackless = add_record("stackless-clos");
  SavedContext ctx, stackless_ctx;
  // Every value goes straight into a word that the hook reports, before the next allocation.
  active->backtrace_last_exn = velk_copy_string("active-exn");
  saved->backtrace_last_exn = velk_copy_string("saved-exn");
  stackless->backtrace_last_exn = velk_copy_string("stackless-exn");
  ctx.attach(saved);
  SavedContext::push(saved, velk_copy_string("saved-stack-1"));
  SavedContext::push(saved, velk_copy_string("saved-stack-0"));
  ctx.local = velk_copy_string("saved-local");
  ctx.regs[2] = velk_copy_string("saved-reg-2");
  // A record whose saved stack is null gets no stack scan: its local root is not reported.
  stack_info *stackless_stack = stackless->current_stack;
  stackless->current_stack = nullptr;
  stackless_ctx.attach(stackless);
  stackless_ctx.local = velk_copy_string("not-a-root");
  value unreported = stackless_ctx.local;

  struct Root {
    const char *name;
    value *where;
    std::string text; // "" for a descriptor
    intnat id;        // the descriptor's id
    const char *clos; // the descriptor's start closure, a string (null: the unit value)
  };
  std::vector<Root> roots = {
      {"active descriptor", &active->descr, "", 0, nullptr},
      {"active last exception", &active->backtrace_last_exn, "active-exn", 0, nullptr},
      {"saved descriptor", &saved->descr, "", Long_val(Field(saved->descr, 0)), "saved-clos"},
      {"saved last exception", &saved->backtrace_last_exn, "saved-exn", 0, nullptr},
      {"saved stack top", saved->current_stack->sp, "saved-stack-0", 0, nullptr},
      {"saved stack second", saved->current_stack->sp + 1, "saved-stack-1", 0, nullptr},
      {"saved local root", &ctx.local, "saved-local", 0, nullptr},
      {"saved register", &ctx.regs[2], "saved-reg-2", 0, nullptr},
      {"stackless descriptor", &stackless->descr, "", Long_val(Field(stackless->descr, 0)),
       "stackless-clos"},
      {"stackless last exception", &stackless->backtrace_last_exn, "stackless-exn", 0, nullptr},
  };
  std::vector<value> old;
  for (const Root &r : roots)
    old.push_back(*r.where);

  velk_recorder_start();
  velk_gc_collect();
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();

  for (size_t i = 0; i < roots.size(); ++i) {
    const Root &r = roots[i];
    value now = *r.where;
    EXPECT_NE(now, old[i]) << r.name << " was not updated by the moving collection";
    EXPECT_FALSE(velk_is_valid_value(old[i])) << r.name << ": the collection did not move it";
    if (!r.text.empty()) {
      EXPECT_EQ(text(now), r.text) << r.name;
      continue;
    }
    ASSERT_TRUE(velk_is_valid_value(now)) << r.name;
    EXPECT_EQ(Field(now, 0), Val_long(r.id)) << r.name;
    if (r.clos == nullptr) {
      EXPECT_EQ(Field(now, 1), Val_unit) << r.name;
    } else {
      EXPECT_EQ(text(Field(now, 1)), r.clos) << r.name;
    }
    EXPECT_EQ(Custom_ops_val(Field(now, 2)), &velk_threadstatus_ops) << r.name;
  }
  EXPECT_EQ(stackless_ctx.local, unreported) << "the stackless record's local roots were scanned";

  size_t scans = 0, saved_scans = 0, null_scans = 0;
  for (const velk_event &ev : events) {
    if (ev.kind == VELK_EV_SCAN_ROOTS_HOOK && ev.arg == 0)
      ++scans;
    if (ev.kind == VELK_EV_DO_LOCAL_ROOTS &&
        ev.arg == reinterpret_cast<uintnat>(saved->current_stack))
      ++saved_scans;
    if (ev.kind == VELK_EV_DO_LOCAL_ROOTS && ev.arg == 0)
      ++null_scans;
  }
  EXPECT_GE(scans, 1u);
  EXPECT_EQ(saved_scans, scans) << "one stack scan of the saved record per scan of its domain";
  EXPECT_EQ(null_scans, 0u);

  active->backtrace_last_exn = Val_unit;
  SavedContext::clear(saved);
  stackless->current_stack = stackless_stack;
  stackless->local_roots = nullptr;
  stackless->gc_regs = nullptr;
  remove_record(stackless);
  remove_record(saved);
}

// ---- The order of the walk, and the hook it replaced
// ----------------------------------------------

// What the hook reports, in order: action calls (value, where it is) and previous-hook calls.
struct Log {
  struct Entry {
    bool prev;
    value v;
    value *p;
    scanning_action action;
    scanning_action_flags flags;
    void *fdata;
    velk_domain_state *state;
  };
  std::vector<Entry> entries;
};
void log_action(void *fdata, value v, value *p) {
  static_cast<Log *>(fdata)->entries.push_back({false, v, p, nullptr, 0, nullptr, nullptr});
}
void log_prev_hook(scanning_action action, scanning_action_flags flags, void *fdata,
                   velk_domain_state *state) {
  static_cast<Log *>(fdata)->entries.push_back({true, 0, nullptr, action, flags, fdata, state});
}

// The log as words: "<name>.descr", "<name>.exn", "<name>.roots" (consecutive roots of one
// record's saved context collapse into one word), "prev", or "?" for anything else.
struct Named {
  const char *name;
  velk_thread_t th;
  const SavedContext *ctx; // null: no saved context of the test's
};
std::string words(const Log &log, const std::vector<Named> &records) {
  std::string out, last;
  for (const Log::Entry &e : log.entries) {
    std::string w = "?";
    if (e.prev) {
      w = "prev";
    } else {
      for (const Named &r : records) {
        if (e.p == &r.th->descr)
          w = std::string(r.name) + ".descr";
        else if (e.p == &r.th->backtrace_last_exn)
          w = std::string(r.name) + ".exn";
        else if (r.ctx != nullptr && r.ctx->holds(r.th, e.p))
          w = std::string(r.name) + ".roots";
        else
          continue;
        break;
      }
    }
    if (w == last && w.size() > 6 && w.compare(w.size() - 6, 6, ".roots") == 0)
      continue;
    out += out.empty() ? "" : " ";
    out += w;
    last = w;
  }
  return out;
}

class WalkOrderTest : public RootScanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WalkOrderTest, ActiveFirstThenAroundTheRingThenThePreviousHook) {
  const bool with_prev = GetParam();
  // Ring A -> B -> C: records are linked right after the active one.
  velk_thread_t c = add_record("c");
  velk_thread_t b = add_record("b");
  ASSERT_EQ(active->next, b);
  ASSERT_EQ(b->next, c);
  SavedContext bctx, cctx;
  bctx.attach(b);
  cctx.attach(c);
  SavedContext::push(b, velk_copy_string("b-stack"));
  bctx.local = velk_copy_string("b-local");
  bctx.regs[0] = velk_copy_string("b-reg");
  SavedContext::push(c, velk_copy_string("c-stack"));
  cctx.local = velk_copy_string("c-local");
  cctx.regs[3] = velk_copy_string("c-reg");

  prev_scan_roots_hook = with_prev ? log_prev_hook : nullptr;
  Log log;
  const scanning_action_flags flags = 0x5a;
  velk_thread_scan_roots(log_action, flags, &log, velk_state);
  prev_scan_roots_hook = saved_prev;

  std::vector<Named> records = {{"A", active, nullptr}, {"B", b, &bctx}, {"C", c, &cctx}};
  EXPECT_EQ(words(log, records), std::string("A.descr A.exn B.descr B.exn B.roots C.descr C.exn "
                                             "C.roots") +
                                     (with_prev ? " prev" : ""));
  // Each saved context was reported whole: its stack word, its local root and its register.
  for (const auto &[th, ctx, reg] : {std::tuple{b, &bctx, 0}, std::tuple{c, &cctx, 3}}) {
    std::set<const value *> seen;
    for (const Log::Entry &e : log.entries)
      if (!e.prev)
        seen.insert(e.p);
    EXPECT_TRUE(seen.count(th->current_stack->sp)) << "stack of record " << th;
    EXPECT_TRUE(seen.count(&ctx->local)) << "local root of record " << th;
    EXPECT_TRUE(seen.count(&ctx->regs[reg])) << "register of record " << th;
  }
  if (with_prev) {
    const Log::Entry &last = log.entries.back();
    EXPECT_EQ(last.action, &log_action);
    EXPECT_EQ(last.flags, flags);
    EXPECT_EQ(last.fdata, &log);
    EXPECT_EQ(last.state, velk_state);
  }

  SavedContext::clear(b);
  SavedContext::clear(c);
  remove_record(b);
  remove_record(c);
}

INSTANTIATE_TEST_SUITE_P(Rows, WalkOrderTest, ::testing::Values(true, false), [](const auto &info) {
  return std::string(info.param ? "with_previous_hook" : "without_previous_hook");
});

// A domain with no active thread, never started or stopped: nothing but the previous hook.
TEST_F(RootScanTest, SlotWithoutActiveThreadOnlyPassesTheCallOn) {
  int stopped = -1;
  value clos = velk::closure([&](value) {
    stopped = velk_state->id;
    return Val_unit;
  });
  velk_domain_join(velk_domain_spawn(clos));
  ASSERT_GT(stopped, 0);
  int never = static_cast<int>(velk_params->max_domains) - 1;
  ASSERT_NE(never, stopped);
  for (int slot : {never, stopped}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    ASSERT_EQ(thread_table[slot].active_thread, nullptr);
    velk_domain_state state{};
    state.id = slot;
    Log log;
    prev_scan_roots_hook = log_prev_hook;
    velk_thread_scan_roots(log_action, 3, &log, &state);
    prev_scan_roots_hook = saved_prev;
    ASSERT_EQ(log.entries.size(), 1u);
    const Log::Entry &e = log.entries[0];
    EXPECT_TRUE(e.prev);
    EXPECT_EQ(e.action, &log_action);
    EXPECT_EQ(e.flags, 3);
    EXPECT_EQ(e.fdata, &log);
    EXPECT_EQ(e.state, &state);
  }
}

// The state passed in names the domain, not the caller's: from domain 0, domain D's ring.
TEST_F(RootScanTest, ScansTheDomainOfTheStateItIsGiven) {
  Event up, finish;
  velk_domain_state *d_state = nullptr;
  velk_thread_t d_main = nullptr, d_extra = nullptr;
  value clos = velk::closure([&](value) {
    d_state = velk_state;
    d_main = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
    d_extra = thread_alloc_and_add();
    d_extra->descr = velk_thread_new_descriptor(Val_unit);
    up.set();
    finish.wait_blocking();
    remove_record(d_extra);
    return Val_unit;
  });
  velk_domain_handle *d = velk_domain_spawn(clos);
  ASSERT_TRUE(up.wait_blocking());
  ASSERT_NE(d_state, velk_state);
  // As the collector would, scan only once D stands still: D has saved its state and let its
  // master lock go (seen under the lock's mutex, which orders D's save before this scan).
  st_masterlock *d_lock = &thread_table[d_state->id].thread_lock;
  ASSERT_TRUE(wait_until([&] {
    pthread_mutex_lock(&d_lock->lock);
    bool held = d_lock->busy;
    pthread_mutex_unlock(&d_lock->lock);
    return !held;
  }));

  Log log;
  velk_recorder_start();
  int self = velk_recorder_thread_number();
  prev_scan_roots_hook = log_prev_hook;
  velk_thread_scan_roots(log_action, 0, &log, d_state);
  prev_scan_roots_hook = saved_prev;
  std::vector<velk_event> events = recorded_events();
  velk_recorder_stop();
  SavedContext none;
  std::vector<Named> records = {{"D", d_main, nullptr}, {"X", d_extra, &none}};
  std::string walk = words(log, records);
  auto extra_stack = reinterpret_cast<uintnat>(d_extra->current_stack);
  finish.set();
  velk_domain_join(d);

  EXPECT_EQ(walk, "D.descr D.exn X.descr X.exn prev");
  EXPECT_EQ(log.entries.back().state, d_state);
  std::vector<uintnat> stacks;
  for (const velk_event &ev : events)
    if (ev.kind == VELK_EV_DO_LOCAL_ROOTS && ev.thread == self)
      stacks.push_back(ev.arg);
  EXPECT_EQ(stacks, std::vector<uintnat>{extra_stack});
}

} // namespace

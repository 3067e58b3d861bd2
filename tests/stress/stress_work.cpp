// SPDX-License-Identifier: MIT
// The work of the stress harness's threads: the signature each thread keeps and re-checks, the
// step mix, created threads, the body of a spawned domain and that of a registered native
// thread.
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "stress.hpp"

namespace stress {

namespace {

// Ids are unique in the process and drawn in order: an id is larger than every id returned
// before the call that made it started.
std::mutex ids_mutex;
// Indexed by id and guarded by ids_mutex; it grows on demand.
std::vector<bool> ids_seen;
// Starts at -1 so that a first id of 0 still passes the "larger than the floor" check.
std::atomic<intnat> max_returned_id{-1};

// The floor must be read with id_floor before the call that draws the id. Comparing with the
// current maximum would be wrong: if two domains draw 7 and 8 at once and 8 is noted first, 7 is
// still valid, because its floor was read earlier and is at most 6.
void note_id(intnat id, intnat floor, const char *what) {
  STRESS_CHECK(id > floor, "%s: id %ld is larger than every id handed out before (%ld)", what,
               (long)id, (long)floor);
  std::lock_guard<std::mutex> lock(ids_mutex);
  // Doubling keeps resizes rare: id 0 gives 64 entries, id 64 gives 192. The added entries are
  // false, that is, not seen.
  if ((size_t)id >= ids_seen.size())
    ids_seen.resize((size_t)id * 2 + 64);
  STRESS_CHECK(!ids_seen[(size_t)id], "%s: id %ld is handed out once", what, (long)id);
  ids_seen[(size_t)id] = true;
  intnat prev = max_returned_id.load();
  // Only raises the maximum: a late, smaller id ends the loop at once. The value is atomic because
  // id_floor reads it without taking ids_mutex.
  while (prev < id && !max_returned_id.compare_exchange_weak(prev, id)) {
  }
}

// Field 0 of a thread descriptor is the id as a tagged integer. The caller must be running managed
// code.
intnat self_id() {
  return Long_val(Field(velk_thread_self(Val_unit), 0));
}

// The whole delay goes into the nanosecond field, which must stay below one second, so ms has to
// be under 1000.
void sleep_ms(int ms) {
  struct timespec t = {0, (long)ms * 1000000L};
  nanosleep(&t, nullptr);
}

// Runs `f` under `levels` further callbacks, so that threads differ in their handler and
// callback depths.
void nested(int levels, const std::function<void()> &f) {
  if (levels == 0) {
    f();
    return;
  }
  // The closure captures this frame by reference, which holds because the callback returns before
  // the frame does. Each level adds one callback, so levels = 2 runs f inside two of them.
  value r = velk_callback_exn(velk::closure([&](value) {
                                nested(levels - 1, f);
                                return Val_unit;
                              }),
                              Val_unit);
  if (Is_exception_result(r))
    STRESS_FAIL("a nested callback raised %s", velk::exception_text(Extract_exception(r)).c_str());
}

} // namespace

// Moves the thread from live to ending in one step under the lock, so it stays counted in the
// model while it is on its way out. The entry goes away when join_task or foreign_body erases it,
// or when the slot's model is reset.
void mark_ending(int dom, intnat id) {
  DomainModel &m = models[dom];
  std::lock_guard<std::mutex> lock(m.mu);
  m.live.erase(id);
  m.ending.insert(id);
}

// For a thread that was not made by spawn_worker: it must call this itself, as the id is read from
// the calling thread's own descriptor.
intnat note_registered_id(intnat floor, const char *what) {
  intnat id = self_id();
  note_id(id, floor, what);
  return id;
}
intnat id_floor() {
  return max_returned_id.load();
}

// ---- Signature ------------------------------------------------------------------------------

void Signature::setup(int dom, uint64_t token) {
  // Links roots_, a member of this object, into the domain's root list, so the object must stay in
  // place until teardown, and blocks pushed later must be popped first.
  dom_ = dom;
  token_ = token;
  record_ = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  STRESS_CHECK(record_ != nullptr, "a thread running managed code has a record");
  id_ = self_id();
  // Every slot needs a valid value before the table is linked below, since the allocations that
  // follow may collect and scan it.
  for (value &v : vals_)
    v = Val_unit;
  roots_.next = velk_state->local_roots;
  roots_.ntables = 1;
  // Two own values, the block and the string, followed by one slot for each possible child
  // descriptor.
  roots_.nitems = 2 + max_kids;
  roots_.tables[0] = vals_;
  velk_state->local_roots = &roots_;
  // Each result goes straight into a rooted slot, so the next allocation cannot lose it.
  vals_[0] = velk_alloc_3(0, Val_long((intnat)token), Val_long(id_), Val_unit);
  char text[40];
  snprintf(text, sizeof text, "t%llu", (unsigned long long)token);
  vals_[1] = velk_copy_string(text);
  // The stack and register values derive from the token, so another thread's would show up as a
  // mismatch. Token 5 pushes 41, 42 and then the block, and puts 45, 46 and so on into the
  // registers from 1 up.
  velk_stack_push(Val_long((intnat)token * 8 + 1));
  velk_stack_push(Val_long((intnat)token * 8 + 2));
  velk_stack_push(vals_[0]);
  // Taken after the three pushes, so the expected depth includes them.
  stack_depth_ = velk_stack_depth();
  velk_reg_set(0, vals_[0]);
  for (unsigned i = 1; i < VELK_GC_REGS; ++i)
    velk_reg_set(i, Val_long((intnat)token * 8 + 4 + i));
  // These depths fix the nesting at which verify may be called: a call from inside a further
  // callback would not match.
  handler_depth_ = velk_handler_depth();
  callback_depth_ = velk_callback_depth();
  verify("setup");
}

// A caller that has pushed its own roots block passes it as head, because local_roots then points
// at that block; with null, roots_ itself must be on top.
void Signature::verify(const char *where, velk__roots_block *head) {
  STRESS_CHECK(velk_state->id == dom_, "%s: thread %ld is still bound to domain %d", where,
               (long)id_, dom_);
  STRESS_CHECK(st_tls_get(velk_thread_key) == record_, "%s: thread %ld's key names its record",
               where, (long)id_);
  STRESS_CHECK(thread_table[dom_].active_thread == record_,
               "%s: thread %ld runs and its record is the active one", where, (long)id_);
  STRESS_CHECK(self_id() == id_, "%s: thread %ld is itself (velk_thread_self)", where, (long)id_);
  velk__roots_block *expected = head != nullptr ? head : &roots_;
  STRESS_CHECK(velk_state->local_roots == expected,
               "%s: thread %ld finds its own local roots (%p, expected %p)", where, (long)id_,
               (void *)velk_state->local_roots, (void *)expected);
  // The value is checked before its fields are read, so a stale pointer is reported here and not
  // through whatever it happens to point at.
  check_value(vals_[0], where);
  STRESS_CHECK(Field(vals_[0], 0) == Val_long((intnat)token_) &&
                   Field(vals_[0], 1) == Val_long(id_),
               "%s: thread %ld's own block holds its token", where, (long)id_);
  check_value(vals_[1], where);
  char text[40];
  snprintf(text, sizeof text, "t%llu", (unsigned long long)token_);
  STRESS_CHECK(strcmp(String_val(vals_[1]), text) == 0, "%s: thread %ld's string is its own", where,
               (long)id_);
  STRESS_CHECK(velk_stack_depth() == stack_depth_,
               "%s: thread %ld finds its own managed stack (depth %lu, expected %lu)", where,
               (long)id_, (unsigned long)velk_stack_depth(), (unsigned long)stack_depth_);
  // Peeking runs from the top, the reverse of the push order. Entry 0 is compared as a pointer:
  // stack and root must still name the same block after any collection.
  STRESS_CHECK(velk_stack_peek(0) == vals_[0] &&
                   velk_stack_peek(1) == Val_long((intnat)token_ * 8 + 2) &&
                   velk_stack_peek(2) == Val_long((intnat)token_ * 8 + 1),
               "%s: thread %ld finds its own values on its managed stack", where, (long)id_);
  STRESS_CHECK(velk_reg_get(0) == vals_[0], "%s: thread %ld finds its own register 0", where,
               (long)id_);
  for (unsigned i = 1; i < VELK_GC_REGS; ++i)
    STRESS_CHECK(velk_reg_get(i) == Val_long((intnat)token_ * 8 + 4 + i),
                 "%s: thread %ld finds its own register %u", where, (long)id_, i);
  STRESS_CHECK(velk_handler_depth() == handler_depth_ && velk_callback_depth() == callback_depth_,
               "%s: thread %ld finds its own handler and callback chains (%lu/%lu, expected "
               "%lu/%lu)",
               where, (long)id_, (unsigned long)velk_handler_depth(),
               (unsigned long)velk_callback_depth(), (unsigned long)handler_depth_,
               (unsigned long)callback_depth_);
  // Child slots start at index 2, and Val_unit marks an empty one.
  for (int i = 0; i < max_kids; ++i)
    if (vals_[2 + i] != Val_unit)
      check_descriptor(vals_[2 + i], where);
  // Records this thread as the last one seen running in the domain; after_handover and cpu_stretch
  // detect a switch by finding another token here.
  last_runner[dom_].store(token_, std::memory_order_relaxed);
}

// The token must be compared before verify, which overwrites last_runner with this thread's own.
// The figure therefore counts only the calls where another signature ran in between.
void Signature::after_handover(const char *where) {
  if (last_runner[dom_].load(std::memory_order_relaxed) != token_)
    figures.handovers_checked.fetch_add(1, std::memory_order_relaxed);
  verify(where);
}

// Undoes setup: the three pushed values are popped and the previous root list is restored. The
// check comes first because it needs both in place. The id and record remain readable, and callers
// use the id afterwards.
void Signature::teardown() {
  verify("teardown");
  velk_stack_pop();
  velk_stack_pop();
  velk_stack_pop();
  velk_state->local_roots = roots_.next;
}

// ---- Created threads --------------------------------------------------------------------------

namespace {

void worker_script(const TaskPtr &task) {
  int dom = velk_state->id;
  Signature sig;
  sig.setup(dom, new_token());
  {
    // The creator enters the new thread in the model before it gives up the master lock, so the
    // entry must exist by the time this code runs.
    DomainModel &m = models[dom];
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.live.find(sig.id());
    STRESS_CHECK(it != m.live.end() && it->second == sig.record(),
                 "a started thread (%ld) is the one its creator recorded", (long)sig.id());
  }
  STRESS_CHECK(Field(velk_thread_self(Val_unit), 1) == Val_unit,
               "a started thread's descriptor no longer holds its closure");
  std::mt19937_64 rng(task->seed);
  // Runs in parallel with the signature's child slots: kids[i] is set exactly when slot i holds
  // that child's descriptor. Both must be filled and cleared together.
  TaskPtr kids[max_kids];
  // A task with a body runs it in place of the random steps.
  if (task->body) {
    task->body(sig);
    count_op();
    check_domain(dom, "worker's own work");
  } else {
    // Between 2 and 17 steps, cut short when the run winds down.
    int steps = 2 + (int)(rng() % 16);
    for (int s = 0; s < steps && !winding_down(); ++s) {
      run_step(pick_step(rng), rng, sig, kids, task->depth);
      count_op();
      check_domain(dom, "worker step");
    }
  }
  // Runs even when winding down, so a worker that reaches this point leaves no child of its own
  // unjoined.
  for (int i = 0; i < max_kids; ++i)
    if (kids[i]) {
      join_task(sig.kid(i), kids[i]);
      sig.kid_slot(i) = Val_unit;
      kids[i].reset();
    }
  check_domain(dom, "worker end");
  sig.teardown();
  // The order matters: the model must list the thread as ending before ended is set, because
  // join_task, once it has seen the flag, erases the id from ending. The release store pairs with
  // the acquire loads there.
  mark_ending(dom, sig.id());
  figures.threads_ended.fetch_add(1, std::memory_order_relaxed);
  task->ended.store(true, std::memory_order_release);
}

} // namespace

// Creates a thread for the task and returns its descriptor, or Val_unit when the domain is at its
// cap. The caller must root the result before it allocates again.
value spawn_worker(const TaskPtr &task) {
  int dom = velk_state->id;
  DomainModel &m = models[dom];
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // Ending threads count towards the cap until they are joined. The creating counter reserves a
    // place, so a creator that runs before this thread is recorded sees it as taken.
    if (m.live.size() + m.ending.size() + (size_t)m.creating >= (size_t)domain_cap)
      return Val_unit;
    m.creating++;
  }
  // The task pointer is captured by value, so the closure holds its own share of the task whatever
  // the creator does with its copy.
  value clos = velk::closure([task](value) {
    // worker_script seeds its generator with the plain seed; changing the seed here gives the
    // nesting depth, 0 to 2, a separate stream.
    std::mt19937_64 rng(task->seed ^ 0x9e3779b97f4a7c15ULL);
    nested((int)(rng() % 3), [&] { worker_script(task); });
    return Val_unit;
  });
  // Must come before the creation, as note_id requires the new id to exceed it.
  intnat floor = id_floor();
  value descr;
  {
    OpScope op(Op::create);
    descr = velk_thread_new(clos);
  }
  check_descriptor(descr, "velk_thread_new");
  // The new thread cannot have started: this thread has held the master lock since.
  STRESS_CHECK(Is_block(Field(descr, 1)) && Tag_val(Field(descr, 1)) == Closure_tag,
               "a new descriptor holds the closure");
  note_created(descr);
  {
    // The reservation is dropped only after note_created, so the count does not miss the thread in
    // between.
    std::lock_guard<std::mutex> lock(m.mu);
    m.creating--;
  }
  task->id = Long_val(Field(descr, 0));
  note_id(task->id, floor, "velk_thread_new");
  figures.threads_created.fetch_add(1, std::memory_order_relaxed);
  return descr;
}

// Must run in the domain that owns the thread, since the model entry is looked up by the caller's
// domain. The caller clears its slot and its kids entry afterwards.
void join_task(value descr_arg, const TaskPtr &task) {
  // A rooted local copy, because other threads can run and collect while this one waits in the
  // join.
  value descr = descr_arg;
  velk::Root root(descr);
  check_descriptor(descr, "join");
  STRESS_CHECK(Long_val(Field(descr, 0)) == task->id, "the joined descriptor is the task's");
  // The flag alone is not enough: a thread sets ended before its record leaves the ring. Only when
  // both have happened must the status already be triggered.
  if (task->ended.load(std::memory_order_acquire) && find_record(descr) == nullptr)
    STRESS_CHECK(status_triggered(descr),
                 "thread %ld ended: its status is triggered before anybody joins it",
                 (long)task->id);
  {
    OpScope op(Op::join);
    velk_thread_join(descr);
  }
  figures.threads_joined.fetch_add(1, std::memory_order_relaxed);
  check_descriptor(descr, "after join");
  STRESS_CHECK(task->ended.load(std::memory_order_acquire),
               "a join returns only once the thread has ended (%ld)", (long)task->id);
  STRESS_CHECK(status_triggered(descr), "a joined thread's status is triggered");
  STRESS_CHECK(find_record(descr) == nullptr, "a joined thread's record has left the ring");
  STRESS_CHECK(Field(descr, 1) == Val_unit, "a joined thread's descriptor holds no closure");
  DomainModel &m = models[velk_state->id];
  std::lock_guard<std::mutex> lock(m.mu);
  // Frees the thread's place under the domain cap.
  m.ending.erase(task->id);
}

// ---- Steps
// ---------------------------------------------------------------------------------------

Step pick_step(std::mt19937_64 &rng) {
  // Weights of the step kinds, in the order of Step.
  static const int weights[] = {14, 14, 6, 12, 8, 10, 8, 3, 3};
  static_assert(sizeof weights / sizeof weights[0] == (size_t)Step::count);
  int total = 0;
  for (int w : weights)
    total += w;
  // Walks the weights, whose total is 78. For r = 30, 14 and 14 are taken off, leaving 2, which is
  // below 6, so the step with index 2 is chosen.
  int r = (int)(rng() % (uint64_t)total);
  for (int i = 0; i < (int)Step::count; ++i) {
    if (r < weights[i])
      return static_cast<Step>(i);
    r -= weights[i];
  }
  // r starts below the total, so the loop has returned by now; this only gives every path a
  // result.
  return Step::yield;
}

namespace {

// Builds a list of 50 to 1549 cells with the newest at the head, collects in one case out of four,
// then walks the list to see that nothing was lost or changed.
void alloc_burst(std::mt19937_64 &rng, Signature &sig) {
  int n = 50 + (int)(rng() % 1500);
  bool collect = rng() % 4 == 0;
  value tmp[2] = {Val_unit, Val_unit};
  // Roots the list head and the current string in one table of two items.
  velk__roots_block block{velk_state->local_roots, 1, 2, {tmp}};
  velk_state->local_roots = &block;
  // Bursts have fewer than 4096 cells, so tokens that differ modulo 100000 use separate ranges.
  // Token 3 uses numbers from 12288 up to at most 13836.
  intnat base = (intnat)(sig.token() % 100000) * 4096;
  for (int i = 0; i < n; ++i) {
    // Without this reset a cell would keep the string of an earlier one; only every eighth cell
    // may have one.
    tmp[1] = Val_unit;
    if (i % 8 == 0) {
      char text[32];
      snprintf(text, sizeof text, "s%d", i);
      tmp[1] = velk_copy_string(text);
    }
    tmp[0] = velk_alloc_3(0, Val_long(base + i), tmp[0], tmp[1]);
  }
  if (collect) {
    velk_gc_collect();
    figures.forced_collections.fetch_add(1, std::memory_order_relaxed);
  }
  sig.verify("allocation burst", &block);
  int i = n - 1;
  // The head was allocated last, so i counts down from n - 1 and must be exactly -1 at the end.
  // The i >= 0 test catches a list that is too long.
  for (value l = tmp[0]; l != Val_unit; l = Field(l, 1), --i) {
    check_value(l, "allocation burst");
    STRESS_CHECK(i >= 0 && Field(l, 0) == Val_long(base + i),
                 "an allocated list keeps its contents across collections");
    value s = Field(l, 2);
    if (i % 8 == 0) {
      check_value(s, "allocation burst");
      char text[32];
      snprintf(text, sizeof text, "s%d", i);
      STRESS_CHECK(Is_block(s) && strcmp(String_val(s), text) == 0,
                   "an allocated string keeps its contents");
    } else {
      STRESS_CHECK(s == Val_unit, "an allocated list keeps its contents");
    }
  }
  STRESS_CHECK(i == -1, "an allocated list keeps its length");
  // The block and tmp live in this frame, so they must be unlinked before it returns.
  velk_state->local_roots = block.next;
}

} // namespace

// Burns CPU without giving up the lock by itself, and ends when another thread got to run, when
// its time is up, or when nobody is waiting.
void cpu_stretch(Signature &sig) {
  OpScope op(Op::preempt);
  int dom = sig.domain();
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  // With a tick of 10 ms and a slowness of 1, this bound is 40 ms and the liveness limit below is
  // 200 ms.
  auto bound = std::chrono::milliseconds(4 * options.tick_msec);
  // With the witnesses on, a stretch with a waiter, in a domain whose tick thread runs, must be
  // preempted within this bound, and goes on until it is.
  auto preempted_within = std::chrono::milliseconds(20 * slowness * options.tick_msec);
  clock::time_point waited_since{};
  uint64_t handovers = own_handovers();
  // Volatile keeps the compiler from removing the busy loop.
  volatile uint64_t sink = 0;
  for (uint64_t polls = 1;; ++polls) {
    for (int k = 0; k < 200; ++k)
      sink = sink * 31 + (uint64_t)k;
    velk_poll();
    // A hand-over to a registering native thread leaves last_runner as it was; the library's
    // points tell every hand-over.
    bool preempted = options.pairs
                         ? own_handovers() != handovers
                         : last_runner[dom].load(std::memory_order_relaxed) != sig.token();
    if (preempted) {
      figures.preemptions.fetch_add(1, std::memory_order_relaxed);
      sig.after_handover("preemption");
      return;
    }
    // The full check and the clock are comparatively costly, so they run once in 128 polls, or
    // 25600 loop turns.
    if (polls % 128 == 0) {
      sig.verify("CPU stretch");
      auto now = clock::now();
      auto spent = now - start;
      bool waiter = st_masterlock_waiters(masterlock(dom)) != 0;
      if (options.pairs) {
        // The tick thread's state is the master-lock holder's, this thread's.
        if (waiter && thread_table[dom].tick_thread_running != 0) {
          // A zero time point means that no waiter has been seen yet. The first sighting starts
          // the clock, and a look that finds no waiter resets it.
          if (waited_since == clock::time_point{})
            waited_since = now;
          else if (now - waited_since > preempted_within)
            STRESS_FAIL("liveness: a CPU-bound thread of domain %d with a waiter was not "
                        "preempted within %d tick periods of %d ms",
                        dom, 20 * slowness, options.tick_msec);
          // Skips the time limits below: while a waiter stands, only a preemption or the liveness
          // failure may end the stretch.
          continue;
        }
        waited_since = {};
      }
      if (spent > bound)
        return;
      // Nobody to give way to: the stretch would only burn the machine.
      if (spent > std::chrono::milliseconds(10) && !waiter)
        return;
    }
  }
}

// Raises an exception inside a callback, then compares the library's report on stderr with the
// text expected for this thread's id.
void run_report(Signature &sig) {
  OpScope op(Op::report);
  char text[48];
  snprintf(text, sizeof text, "t%llu", (unsigned long long)sig.token());
  value exn = Val_unit;
  // exn needs its own root because the verifications and the report run while it is held; verify
  // is then told to expect this block on top.
  velk__roots_block block{velk_state->local_roots, 1, 1, {&exn}};
  velk_state->local_roots = &block;
  value r =
      velk_callback_exn(velk::closure([&](value) -> value {
                          velk_raise(velk_make_exception("Stress_report", velk_copy_string(text)));
                        }),
                        Val_unit);
  STRESS_CHECK(Is_exception_result(r), "a raise comes back as an exception result");
  exn = Extract_exception(r);
  sig.verify("after a raise", &block);
  char expected[256];
  snprintf(expected, sizeof expected, "Thread %ld killed on uncaught exception %s\n",
           (long)sig.id(), velk::exception_text(exn).c_str());
  std::string got = capture_stderr([&] { velk_thread_uncaught_exception(exn); });
  STRESS_CHECK(got == expected, "the report names the calling thread: got \"%s\", expected \"%s\"",
               got.c_str(), expected);
  figures.reports.fetch_add(1, std::memory_order_relaxed);
  sig.verify("after a report", &block);
  velk_state->local_roots = block.next;
}

void run_rename(Signature &sig) {
  OpScope op(Op::report);
  char name[16];
  // The modulo limits the name to "vs" and nine digits, 11 characters. Linux keeps at most 15, so
  // a longer name would come back cut and fail the comparison.
  snprintf(name, sizeof name, "vs%llu", (unsigned long long)(sig.token() % 1000000000ULL));
  velk_set_current_thread_name(velk_copy_string(name));
  if (stress_channel != nullptr) {
    // Channel writes take the channel's mutex; forks must find it usable in the child. A flush
    // holds it across a blocking section, where a fork of another thread may happen.
    velk_channel_write(stress_channel, name, strlen(name));
    velk_channel_write(stress_channel, "\n", 1);
    if (options.pairs)
      velk_channel_flush(stress_channel);
  }
  char got[32] = {};
  prctl(PR_GET_NAME, got);
  STRESS_CHECK(strcmp(got, name) == 0, "the thread is named %s (got %s)", name, got);
  figures.renames.fetch_add(1, std::memory_order_relaxed);
}

// Performs one step for the calling thread. kids must be the array that matches sig's child slots,
// and depth is the caller's own level, children being created one level deeper.
void run_step(Step step, std::mt19937_64 &rng, Signature &sig, TaskPtr (&kids)[max_kids],
              int depth) {
  switch (step) {
  case Step::yield: {
    OpScope op(Op::yield);
    velk_thread_yield(Val_unit);
  }
    figures.yields.fetch_add(1, std::memory_order_relaxed);
    sig.after_handover("yield");
    break;
  case Step::short_blocking: {
    {
      OpScope op(Op::blocking);
      // The section lasts until the closing brace, and managed values must not be touched inside
      // it; the signature is therefore checked after it.
      velk::Blocking section;
      sched_yield();
    }
    figures.blocking_sections.fetch_add(1, std::memory_order_relaxed);
    sig.after_handover("short blocking section");
    break;
  }
  case Step::long_blocking: {
    int ms = 1 + (int)(rng() % 4);
    {
      OpScope op(Op::blocking);
      velk::Blocking section;
      sleep_ms(ms); // the blocking call itself, not a synchronisation
    }
    figures.blocking_sections.fetch_add(1, std::memory_order_relaxed);
    sig.after_handover("long blocking section");
    break;
  }
  case Step::alloc_burst:
    alloc_burst(rng, sig);
    break;
  case Step::cpu_stretch:
    cpu_stretch(sig);
    break;
  case Step::spawn_child: {
    // Drawn even if no thread is created, so the random sequence of later steps does not depend on
    // the depth or on winding down.
    uint64_t seed = rng();
    if (depth >= max_depth || winding_down())
      break;
    for (int i = 0; i < max_kids; ++i)
      if (!kids[i]) {
        auto task = std::make_shared<Task>();
        task->seed = seed;
        task->depth = depth + 1;
        value descr = spawn_worker(task);
        // At the cap spawn_worker returns Val_unit; the slot then stays free and the task is
        // dropped.
        if (descr != Val_unit) {
          sig.kid_slot(i) = descr;
          kids[i] = task;
        }
        sig.verify("after a creation");
        break;
      }
    break;
  }
  case Step::join_child: {
    // A random starting slot, wrapping round, makes the join order differ from the creation order.
    int start = (int)(rng() % max_kids);
    for (int k = 0; k < max_kids; ++k) {
      int i = (start + k) % max_kids;
      if (kids[i]) {
        join_task(sig.kid(i), kids[i]);
        sig.kid_slot(i) = Val_unit;
        kids[i].reset();
        sig.after_handover("join");
        break;
      }
    }
    break;
  }
  case Step::report:
    run_report(sig);
    break;
  case Step::rename:
    run_rename(sig);
    break;
  case Step::count:
    break;
  }
}

// ---- Spawned domains -----------------------------------------------------------------------

extern std::mutex domain_descr_mutex;
// Guarded by domain_descr_mutex. The entries are generational global roots, so they are changed
// through the velk_modify call and not by plain assignment.
extern value domain_descr[max_domains];

// A domain's main thread begins: the slot's previous domain has ended with all its threads (a
// slot is free again only then), though the driver may not have joined it yet, so the model of
// the slot starts over with this thread alone.
static void begin_domain_model(int dom, Signature &sig) {
  sig.setup(dom, new_token());
  DomainModel &m = models[dom];
  std::lock_guard<std::mutex> lock(m.mu);
  // Leftover ids in ending are accepted, since threads that ended without being joined are still
  // listed there; the reset clears them.
  STRESS_CHECK(m.live.empty() && m.creating == 0 && m.registering == 0,
               "domain %d's previous domain left no live thread (%zu)", dom, m.live.size());
  m.reset();
  m.live[sig.id()] = sig.record();
}

value domain_body(uint64_t seed) {
  int dom = velk_state->id;
  velk_thread_table &entry = thread_table[dom];
  // A record whose next is itself is a ring of one.
  STRESS_CHECK(entry.active_thread == st_tls_get(velk_thread_key) &&
                   entry.active_thread->next == entry.active_thread,
               "domain %d starts with its own record alone in its ring", dom);
  STRESS_CHECK(entry.tick_thread_running == 0 && entry.tick_thread_stop.load() == 0,
               "domain %d starts without a tick thread and with no stop request", dom);
  Signature sig;
  begin_domain_model(dom, sig);
  {
    std::lock_guard<std::mutex> lock(domain_descr_mutex);
    velk_modify_generational_global_root(&domain_descr[dom], velk_thread_self(Val_unit));
  }
  check_domain(dom, "domain start");
  std::mt19937_64 rng(seed);
  TaskPtr kids[max_kids];
  // A few threads at once, so that the domain usually stops while some of them still run.
  int first = 1 + (int)(rng() % max_kids);
  // Asks for 1 to max_kids children; fewer appear if the cap is reached or the run is winding
  // down.
  for (int i = 0; i < first; ++i)
    run_step(Step::spawn_child, rng, sig, kids, 0);
  int steps = (int)(rng() % 10);
  for (int s = 0; s < steps && !winding_down(); ++s) {
    run_step(pick_step(rng), rng, sig, kids, 0);
    count_op();
    check_domain(dom, "domain step");
  }
  // Some children are joined here; the others are left to the domain's stop.
  for (int i = 0; i < max_kids; ++i)
    if (kids[i] && rng() % 2 == 0) {
      join_task(sig.kid(i), kids[i]);
      sig.kid_slot(i) = Val_unit;
      kids[i].reset();
    }
  check_domain(dom, "domain end");
  sig.teardown();
  // Nothing here erases this id again: it stays in ending until the next domain in the slot resets
  // the model.
  mark_ending(dom, sig.id());
  return Val_unit;
}

// The same frame as domain_body, but with a given body in place of the random steps; it does not
// publish a descriptor in domain_descr.
value domain_actor_body(const std::function<void(Signature &)> &body) {
  int dom = velk_state->id;
  Signature sig;
  begin_domain_model(dom, sig);
  check_domain(dom, "domain start");
  body(sig);
  check_domain(dom, "domain end");
  sig.teardown();
  mark_ending(dom, sig.id());
  return Val_unit;
}

// ---- Registered native threads ------------------------------------------------------------

void foreign_body(uint64_t seed) {
  std::mt19937_64 rng(seed);
  // A second round registers the same native thread afresh, after a complete unregistration.
  int rounds = 1 + (int)(rng() % 2);
  for (int round = 0; round < rounds; ++round) {
    {
      std::lock_guard<std::mutex> lock(models[0].mu);
      // Announced before the call, because the thread can belong to domain 0 before it is able to
      // enter itself in live.
      models[0].registering++;
    }
    intnat floor = id_floor();
    int registered;
    {
      OpScope op(Op::reg);
      registered = velk_c_thread_register();
    }
    if (registered != 1)
      STRESS_FAIL("a native thread registers");
    if (velk_c_thread_register() != 0)
      STRESS_FAIL("a registered native thread cannot register again");
    // Takes the domain's lock. Until this returns the thread must not touch managed values, so the
    // checks on its state and descriptor come after it.
    velk_leave_blocking_section();
    STRESS_CHECK(velk_state->id == 0, "a registered thread runs in domain 0");
    intnat id = note_registered_id(floor, "velk_c_thread_register");
    auto th = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
    STRESS_CHECK(th != nullptr && th->domain_id == 0 && th == thread_table[0].active_thread,
                 "a registered thread has a record of domain 0 and runs");
    STRESS_CHECK(Field(velk_thread_self(Val_unit), 1) == Val_unit,
                 "a registered thread's descriptor has no closure");
    {
      // One critical section turns the registering entry into a live one, so other threads see the
      // thread counted exactly once.
      std::lock_guard<std::mutex> lock(models[0].mu);
      models[0].registering--;
      models[0].live[id] = th;
      if (thread_table[0].tick_thread_running != 0)
        models[0].tick_stopped = false;
    }
    figures.foreign_registrations.fetch_add(1, std::memory_order_relaxed);
    uint64_t script_seed = rng();
    // The callback turns a raise into a result that can be tested. The signature is set up inside
    // it, so the depths it records include this callback.
    value r = velk_callback_exn(velk::closure([script_seed](value) {
                                  std::mt19937_64 rng(script_seed);
                                  Signature sig;
                                  sig.setup(0, new_token());
                                  TaskPtr kids[max_kids];
                                  int steps = 1 + (int)(rng() % 8);
                                  for (int s = 0; s < steps && !winding_down(); ++s) {
                                    // Runs at depth 1, so its children are at depth 2, one level
                                    // deeper than those of a domain's main thread.
                                    run_step(pick_step(rng), rng, sig, kids, 1);
                                    count_op();
                                    check_domain(0, "native thread step");
                                  }
                                  for (int i = 0; i < max_kids; ++i)
                                    if (kids[i]) {
                                      join_task(sig.kid(i), kids[i]);
                                      sig.kid_slot(i) = Val_unit;
                                    }
                                  sig.teardown();
                                  return Val_unit;
                                }),
                                Val_unit);
    if (Is_exception_result(r))
      STRESS_FAIL("a native thread's work raised %s",
                  velk::exception_text(Extract_exception(r)).c_str());
    check_domain(0, "native thread unregistering");
    // Done while the lock is still held and before the record goes away, so the model already
    // expects the thread to leave when the unregistration happens.
    mark_ending(0, id);
    velk_enter_blocking_section();
    int unregistered;
    {
      OpScope op(Op::unreg);
      unregistered = velk_c_thread_unregister();
    }
    if (unregistered != 1)
      STRESS_FAIL("a registered native thread unregisters");
    STRESS_CHECK(st_tls_get(velk_thread_key) == nullptr, "an unregistered thread has no record");
    if (velk_c_thread_unregister() != 0)
      STRESS_FAIL("an unregistered thread cannot unregister again");
    {
      std::lock_guard<std::mutex> lock(models[0].mu);
      // No other thread joins a native thread, so it removes its own entry once it is
      // unregistered.
      models[0].ending.erase(id);
    }
  }
}

} // namespace stress

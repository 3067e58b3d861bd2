// SPDX-License-Identifier: MIT
// The host's collection, and the three roads by which a thread hands its domain to another: a
// blocking section, a yield and a tick. On each road two threads take turns, and at every turn
// each finds its own context again (stack, local root, register, handler and callback depths,
// its descriptor) and collects, so that the other's saved context goes through a collection.
#include "kit.hpp"

namespace {

using namespace kit;

// ---- Collection ------------------------------------------------------------------------------

// Which of the watched custom blocks were finalized, and how often.
constexpr int watched = 3;
// The counts are never reset, so the exact values checked below hold only if the case runs once in
// a process.
std::atomic<int> finalized[watched];

// The index comes out of the dying block's own data, so one finalizer serves all the watched
// blocks and each death lands in its own slot: a block made with 2 raises finalized[2].
void count_finalize(value v) {
  int which = *static_cast<int *>(Data_custom_val(v));
  finalized[which].fetch_add(1);
}

const custom_operations watched_ops = {"kit_watched", count_finalize, nullptr, nullptr,
                                       nullptr,       nullptr,        nullptr, nullptr};

// `which` must be 0 to 2, since the finalizer uses it as an index without a check. It is stored
// right after the allocation, before a collection could finalize the block. The result is held by
// no root here: the caller must root it before it allocates again.
value watched_block(int which) {
  value v = velk_alloc_custom(&watched_ops, sizeof(int), 0, 1);
  *static_cast<int *>(Data_custom_val(v)) = which;
  return v;
}

// Starts as unit, so that the root already holds a valid value when it is registered.
value held_by_a_global_root = Val_unit;

// Block 0 is held by a local root, block 1 by nothing, block 2 by a generational global root;
// then each is let go in turn.
void collection_reclaims_and_finalizes() {
  velk_register_generational_global_root(&held_by_a_global_root);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(kept);
  kept = watched_block(0);
  watched_block(1);
  // The root is written through the runtime's modify call and not by plain assignment, so that the
  // collector learns that a registered generational root now holds another block.
  velk_modify_generational_global_root(&held_by_a_global_root, watched_block(2));
  step("domain 0 collects with one watched block dead, two held");
  velk_host_collect();
  // Exactly one is asked for: 0 would mean that the dead block was kept, 2 that one death was
  // reported twice.
  KIT_CHECK(finalized[1].load() == 1, "a custom block that nothing reached was finalized " +
                                          std::to_string(finalized[1].load()) +
                                          " times by the full collection, not once (" +
                                          point(finalize_once_after_death) + ")");
  KIT_CHECK(finalized[0].load() == 0, "a custom block held by a local root was finalized (" +
                                          point(finalize_once_after_death) + ")");
  KIT_CHECK(finalized[2].load() == 0,
            "a custom block held by a generational global root was finalized (" +
                point(finalize_once_after_death) + ")");
  step("domain 0 collects again");
  velk_host_collect();
  KIT_CHECK(finalized[1].load() == 1,
            "a dead custom block was finalized again (" + point(finalize_once_after_death) + ")");
  // Both roots are emptied but stay registered, so the next collection tests what they hold and
  // not whether they exist.
  kept = Val_unit;
  velk_modify_generational_global_root(&held_by_a_global_root, Val_unit);
  step("domain 0 collects with every watched block dead");
  velk_host_collect();
  KIT_CHECK(finalized[0].load() == 1 && finalized[2].load() == 1,
            "a custom block was not finalized by the first full collection after its last root "
            "let it go (" +
                point(finalize_once_after_death) + ")");
  velk_remove_generational_global_root(&held_by_a_global_root);
  VELK_ROOTS_END();
}

// ---- Hand-overs ------------------------------------------------------------------------------

enum class Road { blocking_section, yield, tick };
// Turns per thread, so a case makes six in all: 0, 1, 0, 1, 0, 1.
constexpr int turns = 3;

// Set before the players are spawned and read by them without a lock, so it must not change until
// both are joined.
Road road;
// Whose turn it is: 0 or 1. The blocking road waits on the condition, the other two spin on
// the atomic with yields or safepoints.
std::mutex turn_mutex;
std::condition_variable turn_changed;
// Thread 0 goes first. Thread 1's last hand-over leaves 0 here again.
std::atomic<int> turn{0};

// Returns with the domain held and turn equal to `me`. Only the thread whose turn it is gives it
// away, so the turn cannot change again between the test and the return.
void wait_for_turn(int me) {
  switch (road) {
  case Road::blocking_section: {
    // The domain must be let go before the sleep: the other thread needs it to play its turn and
    // give the turn back.
    velk_enter_blocking_section();
    std::unique_lock<std::mutex> lock(turn_mutex);
    // The predicate is tested before the first sleep, so a turn given earlier is not missed. The
    // result is false only if the turn has not come when the limit runs out.
    if (!turn_changed.wait_for(lock, wait_limit(), [me] { return turn.load() == me; }))
      KIT_FAIL("the other thread never gave the turn back through a blocking section");
    // Unlocked first, so that no thread waits for the domain while it holds turn_mutex, which the
    // domain's holder takes in give_turn.
    lock.unlock();
    velk_leave_blocking_section();
    break;
  }
  case Road::yield:
    repeat_until([me] { return turn.load() == me; }, [] { lib().yield(Val_unit); },
                 "the other thread to take the domain at a velk_thread_yield");
    break;
  case Road::tick:
    repeat_until([me] { return turn.load() == me; }, [] { velk_poll(); },
                 "a tick to hand the domain to the other thread at a velk_poll");
    break;
  }
}

// The store is made under the mutex so that it cannot fall between a waiter's test and its sleep,
// where the notification would be lost. The caller still holds the domain, so the other thread
// plays only once the caller lets it go.
void give_turn(int other) {
  std::lock_guard<std::mutex> lock(turn_mutex);
  turn.store(other);
  turn_changed.notify_all();
}

// Taken once by play, after its setup, and compared at every turn.
struct Context {
  intnat id;
  uintnat stack_depth, handler_depth, callback_depth;
};

// The witness numbers carry the thread: thread 1 expects 101, 201 and 301, so finding 100 would
// mean it sees thread 0's root. `local` is a plain copy and no root, so it is checked before the
// other calls into the runtime.
void check_context(int me, value local, const Context &c, const char *when) {
  std::string at = std::string(" of thread ") + std::to_string(me) + " " + when;
  check_witness(local, 100 + me, "a local root" + at);
  check_witness(velk_stack_peek(0), 200 + me, "the top of the managed stack" + at);
  check_witness(velk_reg_get(0), 300 + me, "register 0" + at);
  KIT_CHECK(velk_stack_depth() == c.stack_depth, "the managed stack's depth" + at + " changed");
  KIT_CHECK(velk_handler_depth() == c.handler_depth && velk_callback_depth() == c.callback_depth,
            "the handler or callback chain" + at + " is another thread's");
  KIT_CHECK(id_of(lib().self(Val_unit)) == c.id, "velk_thread_self" + at + " names another thread");
}

void play(int me) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(local);
  local = make_witness(100 + me);
  velk_stack_push(make_witness(200 + me));
  velk_reg_set(0, make_witness(300 + me));
  // Read after the push, so that stack_depth includes the witness that stays on the stack through
  // all the turns.
  Context c{id_of(lib().self(Val_unit)), velk_stack_depth(), velk_handler_depth(),
            velk_callback_depth()};
  for (int t = 0; t < turns; ++t) {
    step("thread " + std::to_string(me) + " waits for its turn");
    wait_for_turn(me);
    step("thread " + std::to_string(me) + " looks at its context and collects");
    check_context(me, local, c, "after it got the domain back");
    collect();
    // The second check tells a context lost in the hand-over from one damaged by this thread's own
    // collection.
    check_context(me, local, c, "after its own collection");
    give_turn(1 - me);
  }
  velk_reg_set(0, Val_unit);
  velk_stack_pop();
  VELK_ROOTS_END();
}

value play_nested(value, value me) {
  play(Int_val(me));
  return Val_unit;
}

// Thread 1 plays one callback deeper than thread 0: a host that kept the chains of handlers or
// callbacks per domain instead of per thread shows each the other's depth.
void player(value me) {
  if (Int_val(me) == 0) {
    play(0);
    return;
  }
  // A raise comes back as a result instead of leaving this function, so the check can name the
  // exception.
  value r = velk_callback_exn(closure_of(play_nested), me);
  KIT_CHECK(!Is_exception_result(r), "thread 1 raised " + exception_text(Extract_exception(r)));
}

// The descriptors are kept in local roots because the second spawn and the joins can let a
// collection run. The joins also give the players the domain.
void take_turns(Road r) {
  road = r;
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(first);
  VELK_LOCAL(second);
  first = spawn(player, Val_int(0));
  second = spawn(player, Val_int(1));
  join(first);
  join(second);
  VELK_ROOTS_END();
}

} // namespace

namespace kit {

void add_collection_cases(Cases &cases) {
  cases.push_back(
      {"collection.reclaims-and-finalizes-what-nothing-reaches",
       "Collections: velk_host_collect reclaims every block that no root reaches and calls the "
       "finalize of each dead custom block once (the library's termination-status blocks destroy "
       "their events there), and keeps what a local root or a generational global root "
       "reaches. The other cases rely on it.",
       needs_nothing,
       true,
       collection_reclaims_and_finalizes,
       {finalize_once_after_death},
       true});
}

// The three cases share take_turns and differ only in the road they pass.
void add_handover_cases(Cases &cases) {
  const char *context =
      " The host keeps every thread's execution context (managed stack, local roots, register "
      "area, handler and callback chains) in the switched fields of velk_domain_state and "
      "nowhere else, so that each thread finds its own again.";
  cases.push_back({"handover.blocking-section-keeps-each-threads-context",
                   std::string("Blocking sections: velk_enter_blocking_section and "
                               "velk_leave_blocking_section call the library's enter and leave "
                               "hooks on the calling thread.") +
                       context,
                   needs_nothing,
                   true,
                   [] { take_turns(Road::blocking_section); },
                   {},
                   true});
  cases.push_back({"handover.yield-keeps-each-threads-context",
                   std::string("Yields: velk_thread_yield runs velk_process_pending_actions and "
                               "hands the master lock (and the domain lock) to a waiting thread.") +
                       context,
                   needs_nothing,
                   true,
                   [] { take_turns(Road::yield); },
                   {},
                   true});
  cases.push_back(
      {"handover.tick-keeps-each-threads-context",
       std::string("Ticks: velk_interrupt_self, called by the library's tick thread without any "
                   "lock, makes the host call velk_domain_external_interrupt_hook at the running "
                   "thread's next safepoint (velk_poll here), which hands the domain to a waiting "
                   "thread.") +
           context,
       needs_nothing,
       true,
       [] { take_turns(Road::tick); },
       {},
       true});
}

} // namespace kit

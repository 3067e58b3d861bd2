// SPDX-License-Identifier: MIT
// Domains: a collection stops every domain, blocking sections give the domain lock up, spawned
// domains run their hooks in the right state (and wait for a collection that began before they
// were live), interrupts reach the hook at the next safepoint or on the backup thread, and
// signals run their managed handlers at safepoints.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "posix_faults.hpp"
#include "runtime_test.hpp"

namespace {

using velk::Blocking;
using velk::rt_test::Domain;
using velk::rt_test::is_pair;
using velk::rt_test::make_pair;
using velk::rt_test::not_found;
using velk::rt_test::recorded_events;
using velk::rt_test::wait_for_event;
using velk::test::Event;

class Domains : public velk::test::RuntimeTest {
protected:
  // The recorder and the hooks outlive a test, and a failed ASSERT returns from the test body
  // early. Clearing them here keeps one test's hooks from running in the next, whichever way the
  // test ended.
  void TearDown() override {
    velk_recorder_stop();
    velk_scan_roots_hook.store(nullptr);
    velk_domain_initialize_hook = nullptr;
    velk_domain_stop_hook = nullptr;
    velk_domain_external_interrupt_hook = nullptr;
  }
};

// ---- Stopping the world ------------------------------------------------------------------

std::atomic<int> spinner_domain{-1};
// Goes up once per turn of the spinner's loop, after that turn's velk_poll. A domain held at its
// safepoint therefore leaves it unchanged.
std::atomic<long> spins{0};
// The two samples start out different, -1 and -2, so the final comparison for equality fails if
// the hook never ran for the spinner.
std::atomic<long> spins_seen_by_hook[2] = {{-1}, {-2}};
std::atomic<int> hook_calls{0};

// Runs inside the collection: the spinning domain must not make a single step meanwhile.
void watch_spinner(scanning_action, scanning_action_flags, void *, velk_domain_state *dom) {
  // Counted for each domain the hook is called for, before the filter below, so that the test can
  // compare the total with the number of live domains.
  hook_calls.fetch_add(1);
  if (dom->id != spinner_domain.load())
    return;
  spins_seen_by_hook[0].store(spins.load());
  // Two samples taken back to back would be equal even with the spinner running. Yielding 2000
  // times between them gives it ample chance to advance the counter if the collection had not
  // stopped it.
  for (int i = 0; i < 2000; ++i)
    sched_yield();
  spins_seen_by_hook[1].store(spins.load());
}

// Three domains take part: this one collects, one sits in a blocking section and one spins through
// safepoints. The recorder's event order shows that the spinner stood still between the start and
// the end of the collection, and the pairs show that values held by both other domains were moved
// and their roots updated.
TEST_F(Domains, ACollectionStopsEveryOtherDomainAndMovesWhatTheyHold) {
  std::atomic<bool> stop{false};
  // Stays -1 until the domain's thread publishes its recorder number. The test loops on that value
  // before it looks for the blocker's events.
  std::atomic<int> spinner_thread{-1}, blocker_thread{-1};
  std::atomic<bool> spinner_ok{false}, blocker_ok{false};
  Event spinner_spinning, release_blocker;

  // Started before the domains are spawned, because the search for the blocker's entry into its
  // blocking section goes over the events from index 0.
  velk_recorder_start();
  Domain blocker([&] {
    blocker_thread.store(velk_recorder_thread_number());
    value mine = make_pair(7, "held across a blocking section");
    velk::Root r(mine);
    // A copy that is not registered as a root, so the collector leaves it with the old address. It
    // is only compared with the rooted value, never followed: after a collection that moved the
    // pair it no longer points to it.
    value before = mine;
    release_blocker.wait_blocking();
    // The inequality proves that the pair was moved and the root rewritten; is_pair then proves
    // that the contents came along.
    blocker_ok.store(mine != before && is_pair(mine, 7, "held across a blocking section"));
  });
  Domain spinner([&] {
    spinner_thread.store(velk_recorder_thread_number());
    spinner_domain.store(velk_state->id);
    value mine = make_pair(9, "held while spinning");
    velk::Root r(mine);
    value before = mine;
    for (long i = 0; !stop.load(); ++i) {
      // The spinner's safepoint. Without it the loop would give the collector no point at which to
      // stop this domain.
      velk_poll();
      spins.fetch_add(1);
      velk_record_user_event(static_cast<uintnat>(i));
      // By the time i is 100 the loop has recorded 101 user events, from 0 to 100, so the
      // collection that follows is sure to have spinner events before it.
      if (i == 100)
        spinner_spinning.set();
    }
    spinner_ok.store(mine != before && is_pair(mine, 9, "held while spinning"));
  });

  ASSERT_TRUE(spinner_spinning.wait_blocking());
  // The blocker is past its safepoint and into the hook that gives its lock up.
  while (blocker_thread.load() < 0)
    velk::blocking([] { sched_yield(); });
  ASSERT_NE(wait_for_event(0, VELK_EV_ENTER_BLOCKING_SECTION, blocker_thread.load()), not_found);

  // Installed for this one collection and removed right after it, so that hook_calls and the two
  // samples describe it alone.
  velk_scan_roots_hook.store(watch_spinner);
  int me = velk_recorder_thread_number();
  // Events below this index are skipped when the collection is looked up, so an earlier one made
  // by this thread cannot be taken for it.
  size_t start = velk_recorder_count();
  velk_gc_collect();
  velk_scan_roots_hook.store(nullptr);
  // Taken once the collection has returned: a user event found from here on shows that the spinner
  // was let go again, not merely that it ran earlier.
  size_t end = velk_recorder_count();
  // The spinner goes on after the collection.
  ASSERT_NE(wait_for_event(end, VELK_EV_USER, spinner_thread.load()), not_found);
  // The spinner leaves its loop only on this flag and the blocker its wait only on the event, so
  // both must be given before the joins.
  stop.store(true);
  release_blocker.set();
  blocker.join();
  spinner.join();
  velk_recorder_stop();

  std::vector<velk_event> events = recorded_events();
  size_t gc_start = not_found, gc_end = not_found;
  for (size_t i = start; i < events.size(); ++i) {
    if (events[i].thread != me)
      continue;
    // Only the first start and the first end by this thread count, so a later collection cannot
    // widen the interval checked below.
    if (events[i].kind == VELK_EV_GC_START && gc_start == not_found)
      gc_start = i;
    if (events[i].kind == VELK_EV_GC_END && gc_end == not_found)
      gc_end = i;
  }
  ASSERT_NE(gc_start, not_found);
  ASSERT_NE(gc_end, not_found);
  bool spun_before = false;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != VELK_EV_USER || events[i].thread != spinner_thread.load())
      continue;
    if (i < gc_start)
      spun_before = true;
    EXPECT_FALSE(i > gc_start && i < gc_end) << "the spinner ran during the collection";
  }
  EXPECT_TRUE(spun_before);
  // One hook call per live domain: the collector's, the blocker's and the spinner's.
  std::set<uintnat> scanned;
  // A set of the hook events' arguments: three distinct ones here, together with three calls in
  // hook_calls, mean that no domain was skipped and none was visited twice.
  for (size_t i = gc_start; i < gc_end; ++i)
    if (events[i].kind == VELK_EV_SCAN_ROOTS_HOOK)
      scanned.insert(events[i].arg);
  EXPECT_EQ(scanned.size(), 3u);
  EXPECT_EQ(hook_calls.load(), 3);
  EXPECT_EQ(spins_seen_by_hook[0].load(), spins_seen_by_hook[1].load());
  EXPECT_TRUE(spinner_ok.load());
  EXPECT_TRUE(blocker_ok.load());
}

TEST_F(Domains, DomainsThatAllocateCollectTogether) {
  // Each domain fills the heap many times over; collections started by any of them must stop
  // the others and keep everybody's lists whole. The collector stress mode collects at every
  // allocation, each collection copying the lists so far: fewer cells show the same.
  const int per_domain = velk::test::collector_stress_mode() ? 300 : 20000;
  std::atomic<int> good{0};
  // Run by two spawned domains and by domain 0 at the same time. Each builds its own list, and a
  // list that comes out damaged leaves good one short of 3.
  auto work = [&] {
    value list = Val_int(0);
    // The list must be a root, since both allocations in the loop can start a collection that
    // moves it.
    velk::Root r(list);
    for (int i = 0; i < per_domain; ++i) {
      // Each cell points to the one before it, so the head holds the last index. With 300 cells
      // the walk from the head reads 299, 298 and so on down to 0.
      list = velk_alloc_3(0, Val_int(i), list, Val_unit);
      velk_alloc(8, 0); // garbage
    }
    int expected = per_domain - 1;
    for (value c = list; Is_block(c); c = Field(c, 1), --expected)
      if (Field(c, 0) != Val_int(expected))
        return;
    // The walk must also end at the right length. After 300 cells expected has gone from 299 to
    // -1; a list cut short stops with a higher number and is not counted.
    if (expected == -1)
      good.fetch_add(1);
  };
  {
    // The inner block destroys both Domain objects before good is read.
    Domain a(work);
    Domain b(work);
    work();
  }
  EXPECT_EQ(good.load(), 3);
  struct velk_gc_stats stats;
  velk_gc_stats(&stats);
  EXPECT_GE(stats.collections, 1u);
}

// ---- Blocking sections -------------------------------------------------------------------

TEST_F(Domains, ADefaultBlockingSectionGivesTheDomainLockUpAndTakesItBack) {
  std::atomic<int> collector_thread{-1};
  Event blocked, collected;
  velk_recorder_start();
  int me = velk_recorder_thread_number();
  Domain other([&] {
    collector_thread.store(velk_recorder_thread_number());
    // The other domain collects only after domain 0 has given its lock up, which places the whole
    // collection inside the blocking section.
    blocked.wait_blocking();
    velk_gc_collect(); // needs domain 0's lock: free only while domain 0 is blocked
    collected.set();
  });
  EXPECT_TRUE(velk_domain_lock_held_by_self());
  velk_enter_blocking_section();
  EXPECT_FALSE(velk_domain_lock_held_by_self());
  blocked.set();
  // A plain wait, not wait_blocking: domain 0 is already outside managed code, and its lock must
  // stay free until the other domain has collected.
  EXPECT_TRUE(collected.wait());
  velk_leave_blocking_section();
  EXPECT_TRUE(velk_domain_lock_held_by_self());
  other.join();
  velk_recorder_stop();

  // Domain 0's own calls, in order, with the other domain's collection in between. Collections
  // that domain 0 runs itself (the collector stress mode makes one at each of its allocations)
  // are not calls of the blocking section.
  std::vector<velk_event_kind> mine;
  bool collection_inside = false;
  for (const velk_event &ev : recorded_events()) {
    const bool own_collection = ev.kind == VELK_EV_GC_START || ev.kind == VELK_EV_GC_END;
    if (ev.thread == me && ev.kind != VELK_EV_USER && !own_collection)
      mine.push_back(ev.kind);
    // The events are read in recorded order. If domain 0's latest call is the release when the
    // other domain's collection ends, that end lies between the release and the mark for coming
    // back.
    if (ev.thread == collector_thread.load() && ev.kind == VELK_EV_GC_END)
      collection_inside =
          collection_inside || (!mine.empty() && mine.back() == VELK_EV_RELEASE_DOMAIN_LOCK);
  }
  // The order matters on both sides: the backup thread is told that the domain is outside before
  // the lock is released, and that it is back before the lock is taken again.
  const std::vector<velk_event_kind> expected = {
      VELK_EV_ENTER_BLOCKING_SECTION, VELK_EV_BT_EXIT_VELK,        VELK_EV_RELEASE_DOMAIN_LOCK,
      VELK_EV_BT_ENTER_VELK,          VELK_EV_ACQUIRE_DOMAIN_LOCK, VELK_EV_LEAVE_BLOCKING_SECTION};
  // Guards the iterator arithmetic below, which reads six elements. Anything domain 0 recorded
  // after those six is left out of the comparison.
  ASSERT_GE(mine.size(), expected.size());
  EXPECT_EQ(std::vector<velk_event_kind>(mine.begin(), mine.begin() + 6), expected);
  EXPECT_TRUE(collection_inside);
}

// ---- Spawning and ending -----------------------------------------------------------------

struct HookSeen {
  std::atomic<int> calls{0};
  std::atomic<int> domain{-1};
  std::atomic<bool> held{false};
  std::atomic<uintnat> running{0};
  std::atomic<bool> on_domain_thread{false};
};
// The hook lambdas capture nothing, so what they see is kept in globals.
HookSeen init_seen, stop_seen;
std::atomic<pthread_t> domain_thread{0};

// Called on the thread that runs the hook, so the lock, the domain state and the thread identity
// are those the hook itself has.
void note(HookSeen &seen) {
  seen.calls.fetch_add(1);
  seen.domain.store(velk_state->id);
  seen.held.store(velk_domain_lock_held_by_self() != 0);
  seen.running.store(velk_num_domains_running.load());
  seen.on_domain_thread.store(pthread_equal(pthread_self(), domain_thread.load()) != 0);
}

TEST_F(Domains, ASpawnedDomainRunsItsHooksOnItsOwnThreadHoldingItsLock) {
  velk_domain_initialize_hook = [] {
    // Stored before note reads it, and kept for the stop hook, whose own check then tells whether
    // it runs on the same thread as this one.
    domain_thread.store(pthread_self());
    note(init_seen);
  };
  velk_domain_stop_hook = [] { note(stop_seen); };
  std::atomic<int> id_inside{-1};
  std::atomic<uintnat> running_inside{0};
  {
    Domain d([&] {
      id_inside.store(velk_state->id);
      running_inside.store(velk_num_domains_running.load());
    });
    d.join();
    EXPECT_EQ(d.id(), 1);
  }
  EXPECT_EQ(id_inside.load(), 1);
  EXPECT_EQ(running_inside.load(), 2u);
  EXPECT_EQ(velk_num_domains_running.load(), 1u);
  for (HookSeen *seen : {&init_seen, &stop_seen}) {
    EXPECT_EQ(seen->calls.load(), 1);
    EXPECT_EQ(seen->domain.load(), 1);
    EXPECT_TRUE(seen->held.load());
    // Two running domains, domain 0 and the new one, in both hooks: the domain is already counted
    // when it initializes and still counted when it stops.
    EXPECT_EQ(seen->running.load(), 2u);
    EXPECT_TRUE(seen->on_domain_thread.load());
  }
}

// A domain needs two OS threads, its own and its backup thread. When the process can make only
// one more, or none, the spawn raises and leaves its slot free for the next one.
struct ThreadsLeft {
  const char *name;
  // How many pthread_create calls still succeed before one fails. With 0 the first of the spawn's
  // two calls fails, with 1 the second, when one thread already exists and has to be undone.
  unsigned count;
};

class SpawnWithoutItsThreads : public Domains, public ::testing::WithParamInterface<ThreadsLeft> {};

TEST_P(SpawnWithoutItsThreads, RaisesSysErrorAndLeavesTheSlotFree) {
  velk::test::arm_posix_failure(velk::test::PosixCall::pthread_create, EAGAIN, GetParam().count);
  std::string raised = velk::test::raised_text(
      [] { velk_domain_spawn(velk::closure([](value) { return Val_unit; })); });
  // The failure must be disarmed before the next spawn, which needs both of its threads.
  velk::test::disarm_posix_failures();
  EXPECT_EQ(raised, "Sys_error(\"Domain.spawn: Resource temporarily unavailable\")");
  EXPECT_EQ(velk_num_domains_running.load(), 1u);
  std::atomic<bool> ran{false};
  Domain next([&] { ran.store(true); });
  next.join();
  // Identifier 1 again shows that the failed spawn did not keep the slot.
  EXPECT_EQ(next.id(), 1);
  EXPECT_TRUE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Domains, SpawnWithoutItsThreads,
                         ::testing::Values(ThreadsLeft{"NoThreadLeft", 0},
                                           ThreadsLeft{"OneThreadLeft", 1}),
                         [](const ::testing::TestParamInfo<ThreadsLeft> &info) {
                           // GoogleTest appends this to the test's name, so it may hold only
                           // letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// Does not build on RuntimeTest, because the runtime has to be started here with a configuration
// of its own.
class FewDomains : public ::testing::Test {
protected:
  void SetUp() override {
    velk_runtime_config config{};
    // Domain 0 counts towards the limit, which leaves room for two spawned domains.
    config.max_domains = 3;
    velk::test::start_runtime(&config);
  }
};

TEST_F(FewDomains, SlotsAreReusedLowestFirstAndTheirNumberIsBounded) {
  Event release;
  auto wait = [&] { release.wait_blocking(); };
  // Held by pointers so that each domain can be ended at a chosen moment, not at the end of the
  // scope.
  auto a = std::make_unique<Domain>(wait);
  auto b = std::make_unique<Domain>(wait);
  EXPECT_EQ(a->id(), 1);
  EXPECT_EQ(b->id(), 2);
  EXPECT_EQ(velk_num_domains_running.load(), 3u);
  // Domains 0, 1 and 2 fill the three slots, so this spawn must raise instead of waiting for one
  // to come free.
  EXPECT_EQ(velk::test::raised_text(
                [] { velk_domain_spawn(velk::closure([](value) { return Val_unit; })); }),
            "Failure(\"Domain.spawn: the maximum number of domains is running\")");
  release.set();
  a.reset();
  // The first event has already been set, so a new one is needed to keep the third domain alive
  // while its identifier is checked.
  Event release_again;
  Domain c([&] { release_again.wait_blocking(); });
  // Slot 1 was freed by the reset above. Even if the other domain has finished by now as well, 1
  // is the lowest free slot.
  EXPECT_EQ(c.id(), 1);
  release_again.set();
  c.join();
  b.reset();
  EXPECT_EQ(velk_num_domains_running.load(), 1u);
}

// A collector whose list of live domains still holds a stopping domain takes that domain's lock
// once it has been given back for the last time, then waits for the lock of a higher domain that
// runs managed code. That domain spawns into the slot, which is not live any more: the collector
// must keep the lock it holds, and the new domain's thread must wait for it. The perturbed
// scheduler's observer holds each window open (its points are the runtime's own, on the path the
// runtime ships).
struct SlotReuseWindows {
  std::atomic<int> stopping{-1};
  std::atomic<int> spawner{-1};
  Event stopping_released; // the stopping domain gave its lock back for the last time
  Event stopping_may_end;  // ... and may now mark its slot not live
  Event slot_free;         // its slot is not live
  Event collector_waits;   // the collector holds the stopping domain's lock, and takes the next
};
SlotReuseWindows reuse;

void hold_slot_reuse_windows(velk_perturb_point point, uintnat arg, void *) {
  int id = static_cast<int>(arg);
  if (point == VELK_PP_DOM_RELEASED && id == reuse.stopping.load()) {
    reuse.stopping_released.set();
    reuse.stopping_may_end.wait();
  } else if (point == VELK_PP_DOM_ENDED && id == reuse.stopping.load()) {
    reuse.slot_free.set();
  } else if (point == VELK_PP_GC_TAKE && id == reuse.spawner.load()) {
    reuse.collector_waits.set();
    reuse.stopping_may_end.set();
  }
}

TEST_F(Domains, ASlotReusedUnderACollectorThatHoldsItsLockStaysTheCollectors) {
  velk_perturb_set_observer(hold_slot_reuse_windows, nullptr);
  Event stop_now, spawner_ready;
  std::atomic<int> reused_id{-1};
  std::atomic<bool> new_domain_ran{false};
  std::atomic<bool> held_at_start{false};
  uintnat collections_before = 0;
  {
    Domain stopping([&] { stop_now.wait_blocking(); });
    reuse.stopping.store(stopping.id());
    Domain spawner([&] {
      value clos = velk::closure([&](value) {
        held_at_start.store(velk_domain_lock_held_by_self() != 0);
        new_domain_ran.store(true);
        return Val_unit;
      });
      velk::Root root(clos);
      spawner_ready.set();
      // Managed code, the lock held, no safepoint: the collector waits for this domain.
      reuse.collector_waits.wait();
      reuse.slot_free.wait();
      velk_domain_handle *h = velk_domain_spawn(clos);
      reused_id.store(velk_domain_handle_id(h));
      velk_poll(); // gives the lock to the collector until its collection is over
      velk_domain_join(h);
    });
    reuse.spawner.store(spawner.id());
    ASSERT_LT(stopping.id(), spawner.id());
    spawner_ready.wait_blocking();
    stop_now.set();
    reuse.stopping_released.wait_blocking();
    struct velk_gc_stats stats;
    velk_gc_stats(&stats);
    collections_before = stats.collections;
    velk_gc_collect();
  }
  velk_perturb_set_observer(nullptr, nullptr);
  struct velk_gc_stats stats;
  velk_gc_stats(&stats);
  EXPECT_EQ(stats.collections, collections_before + 1);
  EXPECT_EQ(reused_id.load(), reuse.stopping.load());
  EXPECT_TRUE(new_domain_ran.load());
  EXPECT_TRUE(held_at_start.load());
  EXPECT_EQ(velk_num_domains_running.load(), 1u);
}

// A domain spawned while a collector holds its list of the live domains is not in the list: its
// thread must not run managed code until the collection is over. The collector marks the
// collection pending before it lists the domains, so the new domain's thread, which looks for a
// pending collection once it holds its lock, finds it, gives the lock back and waits for the
// end. Listed before it is marked, the collection would let the new domain run while it copies,
// the values that domain holds unseen by the copy. The observer holds the collector at its list
// until the new domain's thread has either joined the collection or begun its body.
struct ListingWindow {
  std::atomic<bool> armed{false};   // the next collection is held at its list
  std::atomic<bool> holding{false}; // that collection is under way
  std::atomic<int> spawned{-1};     // the domain that started meanwhile
  std::atomic<bool> body_began{false};
  std::atomic<bool> body_began_before_the_end{false};
  Event listed;          // the collector has listed the live domains, and waits
  Event spawned_settled; // the new domain's thread joined the collection, or began its body
  Event collection_over; // the collector has copied and is about to clear the pending mark
};
ListingWindow listing;

void hold_the_collector_at_its_list(velk_perturb_point point, uintnat arg, void *) {
  switch (point) {
  case VELK_PP_GC_SNAPSHOT:
    if (listing.armed.exchange(false)) {
      listing.holding.store(true);
      listing.listed.set();
      listing.spawned_settled.wait();
    }
    break;
  case VELK_PP_DOM_START:
    if (listing.holding.load())
      listing.spawned.store(static_cast<int>(arg));
    break;
  case VELK_PP_SP_JOIN_GC:
    if (static_cast<int>(arg) == listing.spawned.load())
      listing.spawned_settled.set();
    break;
  case VELK_PP_GC_DONE:
    if (listing.holding.exchange(false)) {
      listing.body_began_before_the_end.store(listing.body_began.load());
      listing.collection_over.set();
    }
    break;
  default:
    break;
  }
}

TEST_F(Domains, ADomainSpawnedWhileACollectorListsTheDomainsWaitsForTheCollectionsEnd) {
  velk_perturb_set_observer(hold_the_collector_at_its_list, nullptr);
  Event spawner_ready;
  std::atomic<bool> kept_its_value{false};
  {
    Domain spawner([&] {
      value body = velk::closure([&](value) {
        listing.body_began.store(true);
        value mine = make_pair(5, "held by a domain spawned during a collection");
        velk::Root r(mine);
        listing.spawned_settled.set();
        listing.collection_over.wait_blocking();
        kept_its_value.store(is_pair(mine, 5, "held by a domain spawned during a collection"));
        return Val_unit;
      });
      velk::Root root(body);
      spawner_ready.set();
      // Managed code, the lock held: the collector lists this domain, then waits at its list.
      listing.listed.wait();
      // The join's blocking section gives the lock to the collector.
      velk_domain_join(velk_domain_spawn(body));
    });
    ASSERT_TRUE(spawner_ready.wait_blocking());
    listing.armed.store(true);
    velk_gc_collect();
  }
  velk_perturb_set_observer(nullptr, nullptr);
  EXPECT_TRUE(listing.collection_over.is_set());
  EXPECT_NE(listing.spawned.load(), -1) << "no domain started while the collector held its list";
  EXPECT_FALSE(listing.body_began_before_the_end.load())
      << "the new domain ran managed code before the collection was over";
  EXPECT_TRUE(kept_its_value.load());
}

// ---- Interrupts ----------------------------------------------------------------------------

struct InterruptSeen {
  std::atomic<int> calls{0};
  std::atomic<int> on_backup_thread{-1};
  std::atomic<bool> held{false};
  std::atomic<int> domain{-1};
  Event called;
};
InterruptSeen interrupt_seen;

void interrupt_hook() {
  interrupt_seen.on_backup_thread.store(velk_bt_is_self());
  interrupt_seen.held.store(velk_domain_lock_held_by_self() != 0);
  interrupt_seen.domain.store(velk_state->id);
  interrupt_seen.calls.fetch_add(1);
  // Set last, so that a thread woken by it finds all the fields above filled in.
  interrupt_seen.called.set();
}

TEST_F(Domains, AnInterruptReachesTheHookAtTheNextSafepoint) {
  velk_domain_external_interrupt_hook = interrupt_hook;
  velk_recorder_start();
  velk_interrupt_self();
  EXPECT_EQ(interrupt_seen.calls.load(), 0) << "the hook ran before any safepoint";
  velk_poll();
  EXPECT_EQ(interrupt_seen.calls.load(), 1);
  EXPECT_EQ(interrupt_seen.on_backup_thread.load(), 0);
  EXPECT_TRUE(interrupt_seen.held.load());
  // A second safepoint with no new request: the first one must have consumed it.
  velk_poll();
  EXPECT_EQ(interrupt_seen.calls.load(), 1) << "one request, one call";
  velk_recorder_stop();
  size_t i = velk_recorder_wait_for(0, VELK_EV_EXTERNAL_INTERRUPT_HOOK, -1, 0);
  ASSERT_NE(i, not_found);
  EXPECT_EQ(recorded_events()[i].arg, 0u);
  EXPECT_EQ(velk_bt_is_self(), 0);
}

TEST_F(Domains, AnInterruptIsServedByTheBackupThreadDuringABlockingSection) {
  velk_domain_external_interrupt_hook = interrupt_hook;
  velk_recorder_start();
  velk_enter_blocking_section();
  EXPECT_EQ(velk_bt_is_in_blocking_section(), 1);
  velk_interrupt_self(); // still bound to domain 0: allowed outside managed code
  // The result is kept and asserted only after the section has been left. A failing ASSERT here
  // would return from the test with domain 0 still outside and without its lock.
  bool called = interrupt_seen.called.wait();
  velk_leave_blocking_section();
  ASSERT_TRUE(called);
  EXPECT_EQ(velk_bt_is_in_blocking_section(), 0);
  EXPECT_EQ(interrupt_seen.calls.load(), 1);
  EXPECT_EQ(interrupt_seen.on_backup_thread.load(), 1);
  EXPECT_TRUE(interrupt_seen.held.load()) << "the backup thread runs the hook holding the lock";
  EXPECT_EQ(interrupt_seen.domain.load(), 0);
  velk_poll();
  EXPECT_EQ(interrupt_seen.calls.load(), 1) << "the request was consumed on the backup thread";
  velk_recorder_stop();
  size_t i = velk_recorder_wait_for(0, VELK_EV_EXTERNAL_INTERRUPT_HOOK, -1, 0);
  ASSERT_NE(i, not_found);
  // The event carries what velk_bt_is_self gives inside the hook: 1 here on the backup thread, 0
  // when the domain serves the request itself at a safepoint.
  EXPECT_EQ(recorded_events()[i].arg, 1u);
  EXPECT_NE(recorded_events()[i].thread, velk_recorder_thread_number());
}

TEST_F(Domains, AnInterruptFromAnotherThreadBoundToTheDomainIsServed) {
  velk_domain_external_interrupt_hook = interrupt_hook;
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void *) -> void * {
                  // A bare thread, not a spawned domain: binding it to domain 0 makes the request
                  // below one for domain 0.
                  velk_init_domain_self(0);
                  velk_interrupt_self();
                  return nullptr;
                },
                nullptr),
            0);
  // Joined in a blocking section, so domain 0's lock is free meanwhile and the backup thread may
  // serve the request.
  velk::blocking([&] { pthread_join(t, nullptr); });
  // Served either on the backup thread (the join's blocking section) or at this safepoint.
  velk_poll();
  EXPECT_EQ(interrupt_seen.calls.load(), 1);
}

// ---- Signals -------------------------------------------------------------------------------

std::atomic<int> handled_signal{0};
std::atomic<int> handler_calls{0};

TEST_F(Domains, ASignalRunsItsManagedHandlerAtTheNextSafepoint) {
  value handler = velk::closure([](value signo) {
    handled_signal.store(Int_val(signo));
    handler_calls.fetch_add(1);
    return Val_unit;
  });
  velk_install_signal_handler(SIGUSR1, handler);
  EXPECT_EQ(velk_check_pending_signals(), 0);
  // Sent to this very thread. The signal is only recorded at this point, as the two checks that
  // follow show; the managed handler waits for the safepoint.
  pthread_kill(pthread_self(), SIGUSR1);
  EXPECT_NE(velk_check_pending_signals(), 0);
  EXPECT_EQ(handler_calls.load(), 0);
  velk_poll();
  EXPECT_EQ(handler_calls.load(), 1);
  EXPECT_EQ(handled_signal.load(), SIGUSR1);
  EXPECT_EQ(velk_check_pending_signals(), 0);
  // Processing pending actions without a signal runs nothing.
  velk_process_pending_actions();
  EXPECT_EQ(handler_calls.load(), 1);
  velk_install_signal_handler(SIGUSR1, Val_unit);
}

TEST_F(Domains, ActionsMarkedPendingAreRunByTheMarkedDomain) {
  value handler = velk::closure([](value) {
    handler_calls.fetch_add(1);
    return Val_unit;
  });
  velk_install_signal_handler(SIGUSR2, handler);
  // Recorded while the domain is in a blocking section: the C handler marks every domain, and
  // the next safepoint runs the managed one.
  velk::blocking([] { pthread_kill(pthread_self(), SIGUSR2); });
  velk_poll();
  EXPECT_EQ(handler_calls.load(), 1);
  // Marks the domain without any signal behind it. The safepoint then finds nothing to run, and
  // the count stays at 1.
  velk_set_action_pending(velk_state);
  velk_poll();
  EXPECT_EQ(handler_calls.load(), 1);
  velk_install_signal_handler(SIGUSR2, Val_unit);
}

// Native code wraps a system call in a blocking section and reads errno right after the call
// failed: a signal handler that runs at the start of the section (its safepoint) must not
// change what the caller left in errno, whatever the handler's own calls did to it.
TEST_F(Domains, AHandlerRunAtTheStartOfABlockingSectionLeavesTheCallersErrno) {
  handler_calls.store(0);
  value handler = velk::closure([](value) {
    handler_calls.fetch_add(1);
    errno = EIO;
    return Val_unit;
  });
  velk_install_signal_handler(SIGUSR1, handler);
  pthread_kill(pthread_self(), SIGUSR1);
  errno = EDOM;
  velk_enter_blocking_section();
  const int inside = errno;
  velk_leave_blocking_section();
  EXPECT_EQ(handler_calls.load(), 1) << "the handler did not run at the section's start";
  EXPECT_EQ(inside, EDOM);
  velk_install_signal_handler(SIGUSR1, Val_unit);
}

// Hooks that leave errno changed, as a threads library's might (its futex calls, a failed
// wait): both entries give the caller back the errno it had, on every thread of the domain, each
// of which has its own.
void enter_hook_that_sets_errno() {
  velk_release_domain_lock();
  errno = EIO;
}
void leave_hook_that_sets_errno() {
  errno = ENOSPC;
  velk_acquire_domain_lock();
}

// errno inside the section and after it, set by the caller before each entry.
std::pair<int, int> round_trip_errno() {
  errno = EDOM;
  velk_enter_blocking_section();
  const int inside = errno;
  errno = ERANGE;
  velk_leave_blocking_section();
  return {inside, errno};
}

TEST_F(Domains, BlockingSectionsKeepTheCallersErrnoWhateverTheHooksDo) {
  void (*enter)() = velk_enter_blocking_section_hook;
  void (*leave)() = velk_leave_blocking_section_hook;
  velk_enter_blocking_section_hook = enter_hook_that_sets_errno;
  velk_leave_blocking_section_hook = leave_hook_that_sets_errno;
  const std::pair<int, int> expected{EDOM, ERANGE};
  EXPECT_EQ(round_trip_errno(), expected);
  std::pair<int, int> other{0, 0};
  velk::blocking([&] {
    std::thread t([&] {
      velk_init_domain_self(0);
      velk_acquire_domain_lock();
      other = round_trip_errno();
      velk_release_domain_lock();
    });
    t.join();
  });
  EXPECT_EQ(other, expected) << "on another thread of the domain";
  velk_enter_blocking_section_hook = enter;
  velk_leave_blocking_section_hook = leave;
}

TEST_F(Domains, SignalsRecordedBesideAHandlerThatRaisesRunAtTheNextSafepoint) {
  handler_calls.store(0);
  value raising = velk::closure([](value) -> value { velk_failwith("the first handler"); });
  // Creating the second closure allocates and may move the first, so both are kept in roots until
  // they are installed.
  velk::Root raising_root(raising);
  value counting = velk::closure([](value) {
    handler_calls.fetch_add(1);
    return Val_unit;
  });
  velk::Root counting_root(counting);
  velk_install_signal_handler(SIGUSR1, raising);
  velk_install_signal_handler(SIGUSR2, counting);
  pthread_kill(pthread_self(), SIGUSR1);
  pthread_kill(pthread_self(), SIGUSR2);
  // The raising handler runs first, and its exception leaves velk_poll before the counting one has
  // had its turn, hence the count of 0 below.
  EXPECT_EQ(velk::test::raised_text([] { velk_poll(); }), "Failure(\"the first handler\")");
  EXPECT_EQ(handler_calls.load(), 0);
  // The second signal must have stayed recorded through the exception. This safepoint runs its
  // handler once, and nothing is pending afterwards.
  velk_poll();
  EXPECT_EQ(handler_calls.load(), 1);
  EXPECT_EQ(velk_check_pending_signals(), 0);
  velk_install_signal_handler(SIGUSR1, Val_unit);
  velk_install_signal_handler(SIGUSR2, Val_unit);
}

// The system's disposition of `signo` is the default one.
bool has_default_action(int signo) {
  struct sigaction now {};
  sigaction(signo, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

// Unit, and unit alone, restores the default action; every other value that is not a closure
// is refused and leaves the installed handler as it was.
TEST_F(Domains, AHandlerThatIsNotAClosureIsRefusedAndUnitRestoresTheDefault) {
  handler_calls.store(0);
  value counting = velk::closure([](value) {
    handler_calls.fetch_add(1);
    return Val_unit;
  });
  velk::Root counting_root(counting);
  velk_install_signal_handler(SIGUSR1, counting);
  ASSERT_FALSE(has_default_action(SIGUSR1));

  struct Refused {
    const char *what;
    value (*make)();
  };
  const Refused refused[] = {
      {"the integer 1 (true)", [] { return Val_true; }},
      {"the integer -1", [] { return Val_long(-1); }},
      {"a block of tag 0", [] { return velk_alloc(1, 0); }},
      {"a string", [] { return velk_copy_string("handler"); }},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(velk::test::raised_text([&] { velk_install_signal_handler(SIGUSR1, r.make()); }),
              "Failure(\"velk_install_signal_handler: the handler is not a closure\")");
    EXPECT_FALSE(has_default_action(SIGUSR1));
  }
  pthread_kill(pthread_self(), SIGUSR1);
  velk_poll();
  EXPECT_EQ(handler_calls.load(), 1);

  velk_install_signal_handler(SIGUSR1, Val_unit);
  EXPECT_TRUE(has_default_action(SIGUSR1));
}

} // namespace

// SPDX-License-Identifier: MIT
// The thread registry: library start-up as the thread table sees it, records (fresh, linked,
// failed), the slots of domains started later and reused slots, descriptors and status blocks.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "internal.h"
#include "registry_support.hpp"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

// Drives the runtime's thread table from inside, by calling its internal functions and then
// reading the fields of records and slots directly. One fixture leaves velk_thread_initialize to
// the test body, so that fresh records and start-up itself can be observed; the other runs it
// first and keeps domain 0's main record at hand. Leaks are found by taking velk_live_counts
// before and after a step and comparing the two. Tests that need another domain spawn one whose
// closure makes the checks there, because velk_state and the thread key answer for the calling
// thread. Such closures capture locals by reference, so the domain is joined before those locals
// go away.
class RegistryTest : public RuntimeTest {};

// For tests that start from an initialized table. A failed ASSERT in SetUp keeps the test body
// from running, so the bodies use main_record without checking it for null.
class RegistryInitTest : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    velk_thread_initialize(Val_unit);
    ASSERT_TRUE(threads_initialized.load());
    main_record = thread_table[0].active_thread;
    ASSERT_NE(main_record, nullptr);
  }

  velk_thread_t main_record = nullptr;
};

// Reads the flag under the lock's own mutex, as another thread may be changing it. This takes only
// the inner mutex for a moment, not the master lock, so it can be called while the master lock is
// held.
bool busy(st_masterlock *m) {
  pthread_mutex_lock(&m->lock);
  bool b = m->busy;
  pthread_mutex_unlock(&m->lock);
  return b;
}

// The record must be linked on both sides and must not be the active one, since active_thread is
// left as it is. With a ring of p and n, n's two neighbours are both p, so removing n leaves p
// pointing to itself both ways.
void unlink_and_free(velk_thread_t th) {
  th->prev->next = th->next;
  th->next->prev = th->prev;
  velk_thread_free_info(th);
}

bool same_counts(const struct velk_live_counts &a, const struct velk_live_counts &b) {
  return a.stat_blocks == b.stat_blocks && a.stacks == b.stacks &&
         a.memprof_threads == b.memprof_threads && a.signal_stacks == b.signal_stacks;
}

// Runs `body` as the closure of a new domain and waits for that domain to end.
void run_in_new_domain(const std::function<void()> &body) {
  // The closure holds `body` by reference, which is valid because the join below returns only
  // after the domain has ended. A failed ASSERT inside `body` leaves `body` alone, so the domain
  // still returns and is joined.
  value clos = velk::closure([&](value) {
    body();
    return Val_unit;
  });
  velk_domain_join(velk_domain_spawn(clos));
}

// ---- Fresh records -----------------------------------------------------------------------------

// Every field of a record straight from velk_thread_new_info, made in the calling domain. The
// block is allocated over a poisoned one of the same size where the allocator allows, so that a
// field left unset shows.
void check_fresh_record() {
  void *poison = velk_stat_alloc_noexc(sizeof(velk_thread_struct));
  ASSERT_NE(poison, nullptr);
  memset(poison, 0x5a, sizeof(velk_thread_struct));
  velk_stat_free(poison);
  // The first snapshot comes after the poisoned block is freed, so that block does not enter into
  // the differences checked below.
  struct velk_live_counts before {
  }, made{}, after{};
  velk_live_counts(&before);

  velk_thread_t th = velk_thread_new_info();
  ASSERT_NE(th, nullptr);
  velk_live_counts(&made);
  EXPECT_EQ(th->descr, Val_unit);
  EXPECT_EQ(th->next, nullptr);
  EXPECT_EQ(th->prev, nullptr);
  EXPECT_EQ(th->domain_id, velk_state->id);
  ASSERT_NE(th->current_stack, nullptr);
  EXPECT_EQ(th->current_stack->magic, VELK_STACK_MAGIC);
  EXPECT_EQ(th->current_stack->wsize, velk_get_init_stack_wsize());
  // The record needs a stack and a profiler state of its own. Sharing the running thread's stack
  // or the domain's main profiler state would also pass the null checks.
  EXPECT_NE(th->current_stack, velk_state->current_stack);
  EXPECT_NE(th->memprof, nullptr);
  EXPECT_NE(th->memprof, velk_memprof_main_thread(velk_state));
  EXPECT_EQ(th->c_stack, nullptr);
  EXPECT_EQ(th->local_roots, nullptr);
  EXPECT_EQ(th->backtrace_pos, 0);
  EXPECT_EQ(th->backtrace_buffer, nullptr);
  EXPECT_EQ(th->backtrace_last_exn, Val_unit);
  EXPECT_EQ(th->gc_regs, nullptr);
  EXPECT_EQ(th->gc_regs_buckets, nullptr);
  EXPECT_EQ(th->exn_handler, nullptr);
  EXPECT_EQ(th->signal_stack, nullptr);
  // These two offsets start at 1 and 2, so a record that was merely zero-filled fails here.
  EXPECT_EQ(th->trap_sp_off, 1);
  EXPECT_EQ(th->trap_barrier_off, 2);
  EXPECT_EQ(th->external_raise, nullptr);
  // One record costs exactly one block, one stack and one profiler state. These are the three
  // allocations that AllocAndAddFailureTest makes fail in turn.
  EXPECT_EQ(made.stat_blocks, before.stat_blocks + 1);
  EXPECT_EQ(made.stacks, before.stacks + 1);
  EXPECT_EQ(made.memprof_threads, before.memprof_threads + 1);

  // The record was never linked, so it is freed directly: unlink_and_free would follow its null
  // prev and next.
  velk_thread_free_info(th);
  velk_live_counts(&after);
  EXPECT_TRUE(same_counts(after, before));
}

TEST_F(RegistryTest, NewInfoMakesACompleteUnlinkedRecordOfTheCallingDomain) {
  {
    SCOPED_TRACE("domain 0");
    check_fresh_record();
  }
  int spawned_id = -1;
  run_in_new_domain([&] {
    SCOPED_TRACE("a spawned domain");
    spawned_id = velk_state->id;
    check_fresh_record();
  });
  // A nonzero id gives the second run its value: a record that always stored domain 0 would pass
  // the first run and fail the second.
  EXPECT_NE(spawned_id, 0);
}

// ---- Linking
// ---------------------------------------------------------------------------------------

TEST_F(RegistryInitTest, AllocAndAddLinksRightAfterTheActiveThread) {
  struct velk_live_counts before {
  }, after{};
  velk_live_counts(&before);
  velk_thread_t p = main_record;

  // The first insertion turns the ring of one into p -> n -> p, where each record is both the next
  // and the previous of the other.
  velk_thread_t n = thread_alloc_and_add();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->descr, Val_unit);
  EXPECT_EQ(thread_table[0].active_thread, p);
  EXPECT_EQ(p->next, n);
  EXPECT_EQ(n->next, p);
  EXPECT_EQ(p->prev, n);
  EXPECT_EQ(n->prev, p);

  // The second insertion shows where new records go: between p and n, giving p -> r -> n -> p. The
  // newest record is thus next after the active one, and p->prev stays n.
  velk_thread_t r = thread_alloc_and_add();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(thread_table[0].active_thread, p);
  EXPECT_EQ(p->next, r);
  EXPECT_EQ(r->next, n);
  EXPECT_EQ(n->next, p);
  EXPECT_EQ(p->prev, n);
  EXPECT_EQ(n->prev, r);
  EXPECT_EQ(r->prev, p);
  EXPECT_TRUE(velk_thread_ring_is_consistent(0));

  unlink_and_free(r);
  unlink_and_free(n);
  EXPECT_EQ(p->next, p);
  EXPECT_EQ(p->prev, p);
  velk_live_counts(&after);
  EXPECT_TRUE(same_counts(after, before));
}

class AllocAndAddFailureTest : public RegistryInitTest,
                               public ::testing::WithParamInterface<velk_fault_point> {};

TEST_P(AllocAndAddFailureTest, LinksNothingAndFreesWhatItMade) {
  velk_thread_t p = main_record;
  // A second record is linked first so that the active one has a neighbour other than itself, and
  // a half-done insertion would show in one of the four links. The counts are taken after it and
  // so include it.
  velk_thread_t n = thread_alloc_and_add();
  ASSERT_NE(n, nullptr);
  struct velk_live_counts before {
  }, after{};
  velk_live_counts(&before);

  // The call under test stands alone between arming and disarming, so the single hit expected
  // below belongs to it.
  velk_fault_arm(GetParam(), 0, 1);
  velk_thread_t th = thread_alloc_and_add();
  unsigned hits = velk_fault_hits(GetParam());
  velk_fault_disarm_all();

  EXPECT_EQ(th, nullptr);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(p->next, n);
  EXPECT_EQ(n->next, p);
  EXPECT_EQ(p->prev, n);
  EXPECT_EQ(n->prev, p);
  EXPECT_EQ(thread_table[0].active_thread, p);
  velk_live_counts(&after);
  EXPECT_EQ(after.stat_blocks, before.stat_blocks) << "record leaked";
  EXPECT_EQ(after.stacks, before.stacks) << "stack leaked";
  EXPECT_EQ(after.memprof_threads, before.memprof_threads) << "profiler state leaked";
  unlink_and_free(n);
}

INSTANTIATE_TEST_SUITE_P(Faults, AllocAndAddFailureTest,
                         ::testing::Values(VELK_FAULT_STAT_ALLOC_NOEXC, VELK_FAULT_ALLOC_MAIN_STACK,
                                           VELK_FAULT_MEMPROF_NEW_THREAD),
                         [](const auto &info) {
                           switch (info.param) {
                           case VELK_FAULT_STAT_ALLOC_NOEXC:
                             return std::string("record");
                           case VELK_FAULT_ALLOC_MAIN_STACK:
                             return std::string("stack");
                           // The default case names the third value. A fourth fault point needs a
                           // case of its own, since it would otherwise get the same name and
                           // GoogleTest rejects duplicate parameter names.
                           default:
                             return std::string("profiler_state");
                           }
                         });

// ---- Start-up
// ------------------------------------------------------------------------------------

std::atomic<int> earlier_hook_calls{0};
scan_roots_hook runtime_hook = nullptr;
// Stands in for a hook installed before the thread library. It counts the call, then passes it on
// to the hook that was there at the start of the test, so that a real collection still does that
// hook's work.
void earlier_hook(scanning_action action, scanning_action_flags flags, void *fdata,
                  velk_domain_state *domain_state) {
  earlier_hook_calls.fetch_add(1);
  if (runtime_hook != nullptr)
    runtime_hook(action, flags, fdata, domain_state);
}

// A descriptor is a block of tag 0 with three fields: the id as a tagged integer, the start
// closure, which is unit for a domain's main thread, and a custom block for the status. Is_block
// is asserted before the tag is read because an immediate value has no header.
void expect_descriptor(value descr, intnat id) {
  ASSERT_TRUE(Is_block(descr));
  EXPECT_EQ(Tag_val(descr), 0u);
  EXPECT_EQ(Wosize_val(descr), 3u);
  EXPECT_EQ(Field(descr, 0), Val_long(id));
  EXPECT_EQ(Field(descr, 1), Val_unit);
  ASSERT_TRUE(Is_block(Field(descr, 2)));
  EXPECT_EQ(Tag_val(Field(descr, 2)), unsigned{Custom_tag});
  EXPECT_EQ(Custom_ops_val(Field(descr, 2)), &velk_threadstatus_ops);
}

// Must be called in domain `id`, on its main thread: the thread key, velk_state and
// velk_thread_self all answer for the caller. A lone record is its own next and prev, and the lock
// is busy with no waiters because the caller itself holds it.
void expect_fresh_main_slot(int id, velk_thread_t rec) {
  velk_thread_table &entry = thread_table[id];
  EXPECT_EQ(entry.active_thread, rec);
  EXPECT_EQ(st_tls_get(velk_thread_key), rec);
  EXPECT_EQ(rec->next, rec);
  EXPECT_EQ(rec->prev, rec);
  EXPECT_EQ(rec->domain_id, id);
  EXPECT_EQ(rec->backtrace_last_exn, Val_unit);
  EXPECT_EQ(rec->signal_stack, nullptr);
  EXPECT_EQ(rec->memprof, velk_memprof_main_thread(velk_state));
  EXPECT_EQ(velk_memprof_current(), rec->memprof);
  EXPECT_TRUE(entry.thread_lock.init);
  EXPECT_TRUE(busy(&entry.thread_lock));
  EXPECT_EQ(st_masterlock_waiters(&entry.thread_lock), 0u);
  EXPECT_EQ(entry.tick_thread_running, 0);
  EXPECT_EQ(entry.tick_thread_stop.load(), 0u);
  EXPECT_EQ(velk_thread_self(Val_unit), rec->descr);
}

TEST_F(RegistryTest, InitializeSetsUpTheTableTheCallingDomainAndTheHooks) {
  // Saved before earlier_hook is installed, so that earlier_hook has somewhere to forward to from
  // its first call. Both steps come before initialization, which must find earlier_hook in place
  // to record it as the previous hook.
  runtime_hook = velk_scan_roots_hook.load();
  velk_scan_roots_hook.store(earlier_hook);
  // Another profiler state is current: the domain's main one must be entered.
  memprof_thread_t elsewhere = velk_memprof_new_thread(velk_state);
  velk_memprof_enter_thread(elsewhere);
  EXPECT_EQ(velk_thread_initialize(Val_unit), Val_unit);
  // Deleted only after initialization should have switched to the domain's main state; before
  // that, it would be the current one.
  velk_memprof_delete_thread(elsewhere);

  EXPECT_TRUE(threads_initialized.load());
  ASSERT_NE(thread_table, nullptr);
  ASSERT_EQ(velk_state->id, 0);
  velk_thread_t rec = thread_table[0].active_thread;
  ASSERT_NE(rec, nullptr);
  expect_fresh_main_slot(0, rec);
  expect_descriptor(rec->descr, 0);
  EXPECT_EQ(velk_thread_id(rec->descr), Field(rec->descr, 0));
  // Every other slot is empty: as allocated, zero-filled, and the table has them all.
  velk_thread_table zero;
  // memset clears the padding as well as the fields. memcmp compares both, so stray padding bytes
  // in `zero` would make an empty slot look used.
  memset(static_cast<void *>(&zero), 0, sizeof zero);
  for (uintnat d = 1; d < velk_params->max_domains; ++d)
    EXPECT_EQ(
        memcmp(static_cast<void *>(&thread_table[d]), static_cast<void *>(&zero), sizeof zero), 0)
        << "slot " << d;

  // The resulting chain is velk_thread_scan_roots, then earlier_hook, then the runtime's first
  // hook if there was one. The collection at the end of the test runs it for real.
  EXPECT_EQ(velk_scan_roots_hook.load(), &velk_thread_scan_roots);
  EXPECT_EQ(prev_scan_roots_hook, &earlier_hook);
  EXPECT_EQ(velk_enter_blocking_section_hook, &velk_thread_enter_blocking_section);
  EXPECT_EQ(velk_leave_blocking_section_hook, &velk_thread_leave_blocking_section);
  EXPECT_EQ(velk_domain_external_interrupt_hook, &velk_thread_interrupt_hook);
  EXPECT_EQ(velk_domain_initialize_hook, &velk_thread_domain_initialize_hook);
  EXPECT_EQ(velk_domain_stop_hook, &velk_thread_domain_stop_hook);
  EXPECT_EQ(velk_atfork_hook, &velk_thread_reinitialize);

  // Ids go on from there.
  EXPECT_EQ(thread_next_id.load(), 1u);
  EXPECT_EQ(Field(velk_thread_new_descriptor(Val_unit), 0), Val_long(1));
  // The chain reaches the earlier hook in a real collection.
  int calls = earlier_hook_calls.load();
  velk_gc_collect();
  EXPECT_GT(earlier_hook_calls.load(), calls);
}

TEST_F(RegistryInitTest, SecondInitializeChangesNothingEvenWithSeveralDomains) {
  Event up, finish;
  value clos = velk::closure([&](value) {
    // The domain stays parked here during the second initialization, so its slot and allocations
    // are there in both snapshots.
    up.set();
    finish.wait_blocking();
    return Val_unit;
  });
  velk_domain_handle *other = velk_domain_spawn(clos);
  ASSERT_TRUE(up.wait_blocking());
  ASSERT_EQ(velk_num_domains_running.load(), 2u);

  velk_thread_table *table = thread_table;
  pthread_key_t key = velk_thread_key;
  uintnat next_id = thread_next_id.load();
  Hooks hooks = Hooks::now();
  scan_roots_hook prev = prev_scan_roots_hook;
  struct velk_live_counts before {
  }, after{};
  velk_live_counts(&before);
  // With key creation set to fail, an attempt to make a second key would be counted as a hit. Zero
  // hits shows that the call was never made, which comparing key values alone might not.
  arm_posix_failure(PosixCall::pthread_key_create, EAGAIN);
  std::string raised = raised_text([] { EXPECT_EQ(velk_thread_initialize(Val_unit), Val_unit); });
  disarm_posix_failures();
  velk_live_counts(&after);

  EXPECT_EQ(raised, "");
  EXPECT_EQ(posix_failures_hit(PosixCall::pthread_key_create), 0u) << "made a second key";
  EXPECT_EQ(thread_table, table);
  EXPECT_EQ(velk_thread_key, key);
  EXPECT_EQ(st_tls_get(velk_thread_key), main_record);
  EXPECT_EQ(thread_table[0].active_thread, main_record);
  EXPECT_EQ(main_record->next, main_record);
  EXPECT_EQ(thread_next_id.load(), next_id);
  EXPECT_TRUE(Hooks::now() == hooks);
  EXPECT_EQ(prev_scan_roots_hook, prev);
  EXPECT_TRUE(same_counts(after, before));
  finish.set();
  velk_domain_join(other);
}

TEST_F(RegistryInitTest, LaterDomainGetsItsOwnSlotRecordAndTheNextId) {
  // Read before the spawn, since starting the domain draws an id for its main thread. If this
  // reads 1, the new descriptor carries 1 and the counter ends at 2.
  uintnat first_id = thread_next_id.load();
  int id = -1;
  run_in_new_domain([&] {
    id = velk_state->id;
    velk_thread_t rec = thread_table[id].active_thread;
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec, main_record);
    expect_fresh_main_slot(id, rec);
    expect_descriptor(rec->descr, static_cast<intnat>(first_id));
    // Domain 0's slot is left alone.
    EXPECT_EQ(thread_table[0].active_thread, main_record);
    EXPECT_EQ(main_record->next, main_record);
  });
  EXPECT_NE(id, 0);
  EXPECT_EQ(thread_next_id.load(), first_id + 1);
  EXPECT_EQ(thread_table[0].active_thread, main_record);
  EXPECT_EQ(st_tls_get(velk_thread_key), main_record);
}

// A domain started in a slot that an earlier domain used keeps the slot's mutex and condition
// variable and starts from a clean stop flag and count.
TEST_F(RegistryInitTest, ReusedSlotKeepsItsLockObjectsAndStartsClean) {
  int first = -1;
  // A first domain runs and ends just to leave a used slot behind: no active thread, but a lock
  // whose init flag is still set.
  run_in_new_domain([&] { first = velk_state->id; });
  ASSERT_GT(first, 0);
  velk_thread_table &entry = thread_table[first];
  ASSERT_EQ(entry.active_thread, nullptr);
  st_masterlock &m = entry.thread_lock;
  ASSERT_TRUE(m.init);

  // Give both objects a state that creating them anew would erase: the mutex held by this
  // thread, the condition with a completed wait behind it.
  pthread_cond_t fresh_cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_lock(&m.lock);
  // The deadline is long past, so the wait times out at once. pthread_cond_timedwait takes the
  // mutex again before it returns, so this thread still holds it afterwards.
  struct timespec past = {0, 0};
  EXPECT_EQ(pthread_cond_timedwait(&m.is_free, &m.lock, &past), ETIMEDOUT);
  unsigned char cond_bytes[sizeof(pthread_cond_t)];
  memcpy(cond_bytes, &m.is_free, sizeof cond_bytes);
  // A completed wait need not change the condition variable's bytes on every platform. Where it
  // does not, the bytes cannot tell a kept object from a new one, and the check at the end is
  // skipped.
  bool cond_marked = memcmp(cond_bytes, &fresh_cond, sizeof cond_bytes) != 0;
  // Left behind by a stop that never finished, and a stale count.
  entry.tick_thread_stop.store(1);
  m.waiters.store(2);
  // Cleared so that finding it true in the new domain proves that the start set it, and that it
  // was not left over.
  m.busy = false;

  int second = -1;
  int trylock = -1;
  bool cond_kept = false;
  // The value 9 is neither the expected 0 nor the stale 1 and 2 planted above, so a check that
  // never ran cannot pass for a good result.
  uintnat stop = 9, waiters = 9;
  bool was_busy = false;
  Event checked;
  value clos = velk::closure([&](value) {
    second = velk_state->id;
    // Tried from the new domain's thread while the test's thread holds the mutex: the same object
    // answers EBUSY, whereas one created anew would be free and return 0.
    trylock = pthread_mutex_trylock(&m.lock);
    cond_kept = memcmp(cond_bytes, &m.is_free, sizeof cond_bytes) == 0;
    stop = entry.tick_thread_stop.load();
    waiters = st_masterlock_waiters(&m);
    was_busy = m.busy; // this thread holds the lock: nobody else writes busy now
    checked.set();
    return Val_unit;
  });
  velk_domain_handle *h = velk_domain_spawn(clos);
  bool seen = checked.wait_blocking();
  // Released before the join, as the ending domain could otherwise block on this mutex while this
  // thread waits for it. The assertion on `seen` comes after the join so that a failure does not
  // leave the domain using dead locals.
  pthread_mutex_unlock(&m.lock);
  velk_domain_join(h);
  ASSERT_TRUE(seen);
  ASSERT_EQ(second, first) << "the runtime did not reuse the slot";
  EXPECT_EQ(trylock, EBUSY) << "the slot's mutex was created anew";
  if (cond_marked) {
    EXPECT_TRUE(cond_kept) << "the slot's condition variable was created anew";
  }
  EXPECT_EQ(stop, 0u);
  EXPECT_EQ(waiters, 0u);
  EXPECT_TRUE(was_busy);
}

// ---- Status blocks
// ---------------------------------------------------------------------------------

TEST_F(RegistryTest, StatusBlocksCompareByTheirEvents) {
  value a = Val_unit, b = Val_unit;
  // Both variables hold a valid value before they are registered as roots. `a` must be rooted by
  // the time `b` is allocated, because that allocation can trigger a collection that moves the
  // first block.
  velk::Root ra(a), rb(b);
  a = velk_threadstatus_new();
  b = velk_threadstatus_new();
  EXPECT_STREQ(Custom_ops_val(a)->identifier, "_threadstatus");
  EXPECT_EQ(velk_threadstatus_compare(a, a), 0);
  int ab = velk_threadstatus_compare(a, b), ba = velk_threadstatus_compare(b, a);
  EXPECT_TRUE(ab == -1 || ab == 1) << ab;
  EXPECT_EQ(ba, -ab);
  // The custom block's data is the event pointer, and the order is that of the pointers as
  // unsigned integers. If a's event lies at the lower address, comparing a with b gives -1 and b
  // with a gives 1.
  auto ea = reinterpret_cast<uintptr_t>(*static_cast<st_event *>(Data_custom_val(a)));
  auto eb = reinterpret_cast<uintptr_t>(*static_cast<st_event *>(Data_custom_val(b)));
  EXPECT_EQ(ab, ea < eb ? -1 : 1);
  // The runtime's comparison of values goes through the block's operations.
  EXPECT_EQ(velk_compare(a, a), 0);
  EXPECT_EQ(velk_compare(a, b), ab);
  EXPECT_EQ(velk_compare(b, a), ba);
}

// Domains draw ids from one counter at the same time, each under its own master lock only: every
// descriptor must still get an id of its own, and together they leave no gap.
TEST_F(RegistryInitTest, DomainsDrawingIdsAtOnceGetEachItsOwn) {
  constexpr int domains = 4;
  constexpr int per_domain = 20000;
  // One vector per domain, all created up front, so that each domain writes only its own element
  // and needs no lock that would space out the draws.
  std::vector<std::vector<intnat>> ids(domains);
  Counter ready;
  Event go;
  std::vector<velk_domain_handle *> handles;
  for (int d = 0; d < domains; ++d)
    handles.push_back(velk_domain_spawn(velk::closure([&, d](value) {
      std::vector<intnat> &mine = ids[d];
      mine.reserve(per_domain);
      ready.add();
      go.wait_blocking();
      for (int i = 0; i < per_domain; ++i)
        mine.push_back(Long_val(Field(velk_thread_new_descriptor(Val_unit), 0)));
      return Val_unit;
    })));
  ASSERT_TRUE(ready.wait_blocking_for_at_least(domains));
  // Read while all four domains wait for `go`: their start has already drawn ids for their main
  // threads, and none has drawn in the loop yet. Reading it earlier would count those start-up ids
  // as part of the range.
  const intnat first = static_cast<intnat>(thread_next_id.load());
  go.set();
  for (velk_domain_handle *h : handles)
    velk_domain_join(h);
  std::vector<intnat> all;
  for (const std::vector<intnat> &mine : ids)
    all.insert(all.end(), mine.begin(), mine.end());
  // Sorting puts equal ids side by side for adjacent_find. With 80000 distinct ids, the right
  // first and last values leave no room for a gap: starting from 5, the last must be 5 + 80000 - 1
  // = 80004.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(domains * per_domain));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was drawn twice";
  EXPECT_EQ(all.front(), first);
  EXPECT_EQ(all.back(), first + domains * per_domain - 1);
}

} // namespace

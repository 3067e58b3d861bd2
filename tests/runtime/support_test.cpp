// SPDX-License-Identifier: MIT
// The runtime's test support: the recorder, fault injection and live counters, and the pieces of
// a thread context (stacks, signal stacks, register areas, profiler states) they count.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "runtime_test.hpp"

namespace {

using velk::rt_test::not_found;
using velk::rt_test::recorded_events;

// Each test shares the process-wide recorder, listener and fault points, so teardown puts all
// three back to rest even when a failed assertion leaves a test early.
class Support : public velk::test::RuntimeTest {
protected:
  void TearDown() override {
    velk_recorder_stop();
    velk_recorder_set_listener(nullptr, nullptr);
    velk_fault_disarm_all();
  }
};

// ---- Recorder ------------------------------------------------------------------------------

TEST_F(Support, TheRecorderKeepsEventsInOrderWithTheirThreadAndDomain) {
  velk_record_user_event(99); // not recording yet
  velk_recorder_start();
  // Zero here shows that the event with argument 99, sent before the start, was dropped rather
  // than kept for later.
  EXPECT_EQ(velk_recorder_count(), 0u);
  int me = velk_recorder_thread_number();
  EXPECT_EQ(velk_recorder_thread_number(), me);
  velk_record_user_event(1);
  int other = -1;
  std::thread t([&] {
    other = velk_recorder_thread_number();
    velk_record_user_event(2);
  });
  // Joining before the next event fixes the order 1, 2, 3 and makes `other` readable without a
  // lock.
  t.join();
  velk_record_user_event(3);
  velk_recorder_stop();
  velk_record_user_event(4); // stopped
  std::vector<velk_event> events = recorded_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(other, me);
  EXPECT_EQ(events[0].arg, 1u);
  EXPECT_EQ(events[0].thread, me);
  // The test thread runs domain 0. The plain std::thread belongs to no domain, so its event
  // carries -1.
  EXPECT_EQ(events[0].domain, 0);
  EXPECT_EQ(events[1].thread, other);
  EXPECT_EQ(events[1].domain, -1);
  EXPECT_EQ(events[2].arg, 3u);
  EXPECT_LE(events[0].time_ns, events[1].time_ns);
  EXPECT_LE(events[1].time_ns, events[2].time_ns);
  EXPECT_STREQ(velk_event_kind_name(VELK_EV_USER), "user");
  EXPECT_STREQ(velk_event_kind_name(VELK_EV_ACQUIRE_DOMAIN_LOCK), "acquire_domain_lock");
  // A fresh start clears what was recorded.
  velk_recorder_start();
  EXPECT_EQ(velk_recorder_count(), 0u);
}

TEST_F(Support, WaitingForAnEventFindsItOrTimesOut) {
  velk_recorder_start();
  // Thread -1 matches events from any thread. Nothing has been recorded, so the call uses up its
  // 20 ms and returns not_found.
  EXPECT_EQ(velk_recorder_wait_for(0, VELK_EV_USER, -1, 20), not_found);
  std::atomic<int> other{-1};
  std::thread t([&] {
    // The number is stored before the event is recorded, and the test joins before loading it, so
    // the comparison never sees the initial -1.
    other.store(velk_recorder_thread_number());
    velk_record_user_event(7);
  });
  // The search starts at index 0, so it does not matter whether the event lands before or after
  // this thread begins to wait.
  size_t i = velk_recorder_wait_for(0, VELK_EV_USER, -1, 20000);
  t.join();
  ASSERT_NE(i, not_found);
  EXPECT_EQ(recorded_events()[i].thread, other.load());
  // Filtered by thread and by the first index.
  EXPECT_EQ(velk_recorder_wait_for(0, VELK_EV_USER, velk_recorder_thread_number(), 0), not_found);
  // The only user event is at index i, so a search from i + 1 finds nothing. A timeout of 0 looks
  // once without waiting.
  EXPECT_EQ(velk_recorder_wait_for(i + 1, VELK_EV_USER, -1, 0), not_found);
}

// Global because the listener is a plain function pointer, which a lambda can become only if it
// captures nothing.
std::vector<uintnat> heard;

TEST_F(Support, TheListenerHearsEveryRecordedEvent) {
  velk_recorder_set_listener(
      [](const velk_event *ev, void *data) {
        // Adding the data pointer, here the number 100, to the argument checks both in one value:
        // event 1 gives 101 and event 2 gives 102.
        heard.push_back(ev->arg + reinterpret_cast<uintnat>(data));
      },
      reinterpret_cast<void *>(100));
  velk_recorder_start();
  velk_record_user_event(1);
  velk_record_user_event(2);
  EXPECT_EQ(heard, (std::vector<uintnat>{101, 102}));
}

TEST_F(Support, TheRuntimesOwnLockTrafficIsNotRecorded) {
  // A collection takes and gives every domain lock, a domain's thread binds itself and takes its
  // lock, a joiner waits: of all that, only the default blocking-section hooks show (they are
  // the stand-in for a threads library), and only inside blocking sections.
  velk_recorder_start();
  velk_gc_collect();
  {
    // The closing brace joins the domain, so all that its thread records is in before the recorder
    // stops.
    velk::rt_test::Domain d([] { velk_gc_collect(); });
  }
  velk_recorder_stop();
  // Whether each thread is inside a blocking section at this point of the replay. A thread not
  // seen before reads as false, so a lock event ahead of its first enter event fails the test.
  std::map<int, bool> in_section;
  for (const velk_event &ev : recorded_events()) {
    switch (ev.kind) {
    case VELK_EV_ENTER_BLOCKING_SECTION:
      in_section[ev.thread] = true;
      break;
    case VELK_EV_LEAVE_BLOCKING_SECTION:
      in_section[ev.thread] = false;
      break;
    case VELK_EV_ACQUIRE_DOMAIN_LOCK:
    case VELK_EV_RELEASE_DOMAIN_LOCK:
    case VELK_EV_BT_ENTER_VELK:
    case VELK_EV_BT_EXIT_VELK:
      EXPECT_TRUE(in_section[ev.thread])
          << velk_event_kind_name(ev.kind) << " on thread " << ev.thread;
      break;
    case VELK_EV_INIT_DOMAIN_SELF:
    // These two kinds have no allowed place in this run, inside a section or out, so a single one
    // is a failure.
    case VELK_EV_MODIFY_GENERATIONAL_GLOBAL_ROOT:
      ADD_FAILURE() << velk_event_kind_name(ev.kind) << " on thread " << ev.thread;
      break;
    default:
      break;
    }
  }
}

// ---- Fault injection -------------------------------------------------------------------------

struct FaultCase {
  const char *name;
  velk_fault_point point;
  // Must report failure through its result, never by letting an exception out, and must leave no
  // allocation behind, because the test compares live counts before and after.
  bool (*call_succeeds)(); // makes one call at the point and frees what it got
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

const FaultCase fault_cases[] = {
    {"stat_alloc", VELK_FAULT_STAT_ALLOC,
     [] {
       // The text of the exception is not asked for: formatting it allocates too.
       value clos = velk::closure([](value) {
         velk_stat_free(velk_stat_alloc(16));
         return Val_unit;
       });
       // The allocation reports failure by raising, so it runs under a callback that turns the
       // exception into a result that can be tested.
       return !Is_exception_result(velk_callback_exn(clos, Val_unit));
     }},
    {"stat_alloc_noexc", VELK_FAULT_STAT_ALLOC_NOEXC,
     [] {
       void *p = velk_stat_alloc_noexc(16);
       velk_stat_free(p);
       return p != nullptr;
     }},
    {"stat_calloc_noexc", VELK_FAULT_STAT_CALLOC_NOEXC,
     [] {
       auto *p = static_cast<char *>(velk_stat_calloc_noexc(4, 4));
       // A null result counts as zeroed so that p is not read after a failure; the null test below
       // then reports it. Four items of four bytes end at p[15].
       bool zeroed = p == nullptr || (p[0] == 0 && p[15] == 0);
       velk_stat_free(p);
       return p != nullptr && zeroed;
     }},
    {"alloc_main_stack", VELK_FAULT_ALLOC_MAIN_STACK,
     [] {
       stack_info *s = velk_alloc_main_stack(32);
       bool ok = s != nullptr && s->magic == VELK_STACK_MAGIC;
       velk_free_stack(s);
       return ok;
     }},
    {"memprof_new_thread", VELK_FAULT_MEMPROF_NEW_THREAD,
     [] {
       memprof_thread_t m = velk_memprof_new_thread(velk_state);
       velk_memprof_delete_thread(m);
       return m != nullptr;
     }},
    {"alloc", VELK_FAULT_ALLOC,
     [] {
       // Caught here, not under a callback: making a callback's closure allocates too.
       try {
         // The block is not rooted or freed: it is left to the collector.
         velk_alloc(2, 0);
         return true;
       } catch (...) {
         return false;
       }
     }},
    {"init_signal_stack", VELK_FAULT_INIT_SIGNAL_STACK,
     [] {
       void *stack = velk_init_signal_stack();
       velk_free_signal_stack(stack);
       return stack != nullptr;
     }},
};

class FaultInjection : public ::testing::TestWithParam<FaultCase> {
protected:
  void SetUp() override { velk::test::start_runtime(); }
  void TearDown() override { velk_fault_disarm_all(); }
};

// Runs once for each entry of fault_cases, with the same arming and the same expected pattern.
TEST_P(FaultInjection, SkipsThenFailsTheArmedNumberOfCalls) {
  const FaultCase &c = GetParam();
  // The word struct is required, because the function velk_live_counts has the same name and hides
  // the type.
  struct velk_live_counts before, after;
  velk_live_counts(&before);
  // Lets one call pass, then fails two. Five calls therefore give true, false, false, true, true,
  // and the hit count is 2 because only the failed calls are counted.
  velk_fault_arm(c.point, 1, 2);
  std::vector<bool> outcomes;
  for (int i = 0; i < 5; ++i)
    outcomes.push_back(c.call_succeeds());
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, false, true, true})) << c.name;
  EXPECT_EQ(velk_fault_hits(c.point), 2u);
  // Five failures are armed and cancelled before any call uses them. The next call succeeds and
  // the hit count stays at 2, so arming again does not reset it.
  velk_fault_arm(c.point, 0, 5);
  velk_fault_disarm_all();
  EXPECT_TRUE(c.call_succeeds()) << c.name;
  EXPECT_EQ(velk_fault_hits(c.point), 2u);
  velk_live_counts(&after);
  // Equal counts show that the successful calls freed what they got and that the failed ones left
  // nothing half made.
  EXPECT_EQ(after.stat_blocks, before.stat_blocks);
  EXPECT_EQ(after.stacks, before.stacks);
  EXPECT_EQ(after.memprof_threads, before.memprof_threads);
}

INSTANTIATE_TEST_SUITE_P(Points, FaultInjection, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---- Context pieces and their counts ----------------------------------------------------------

TEST_F(Support, StacksAreCountedAndCheckedByTheirMagic) {
  struct velk_live_counts c0, c1;
  velk_live_counts(&c0);
  stack_info *s = velk_alloc_main_stack(velk_get_init_stack_wsize());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->wsize, velk_get_init_stack_wsize());
  // An empty stack has sp at base. The room lies below it, down to limit, and measures wsize
  // words.
  EXPECT_EQ(s->sp, s->base);
  EXPECT_EQ(s->base - s->limit, static_cast<intnat>(s->wsize));
  velk_live_counts(&c1);
  EXPECT_EQ(c1.stacks, c0.stacks + 1);
  velk_free_stack(s);
  velk_live_counts(&c1);
  EXPECT_EQ(c1.stacks, c0.stacks);
}

TEST_F(Support, TheManagedStackAndRegistersOfTheDomain) {
  // Depth is compared with this starting value, so the stack need not be empty when the test
  // begins.
  uintnat depth = velk_stack_depth();
  velk_stack_push(Val_int(1));
  velk_stack_push(Val_int(2));
  EXPECT_EQ(velk_stack_depth(), depth + 2);
  EXPECT_EQ(velk_stack_peek(0), Val_int(2));
  EXPECT_EQ(velk_stack_peek(1), Val_int(1));
  EXPECT_EQ(velk_stack_pop(), Val_int(2));
  EXPECT_EQ(velk_stack_pop(), Val_int(1));
  // The register area does not exist until the first velk_reg_set, and until then a read gives
  // Val_unit. This holds only if nothing has written a register in this domain before.
  EXPECT_EQ(velk_state->gc_regs, nullptr);
  EXPECT_EQ(velk_reg_get(1), Val_unit);
  velk_reg_set(1, Val_int(5));
  ASSERT_NE(velk_state->gc_regs, nullptr);
  // The registers start one element after the start of the bucket, not at its first word.
  EXPECT_EQ(velk_state->gc_regs, velk_state->gc_regs_buckets + 1);
  EXPECT_EQ(velk_reg_get(1), Val_int(5));
  EXPECT_EQ(velk_state->gc_regs[1], Val_int(5));
  velk_free_gc_regs_buckets(nullptr);
  velk_free_backtrace_buffer(nullptr);
}

TEST_F(Support, ASignalStackIsInstalledForTheCallerAndRemovedWhenFreed) {
  velk_recorder_start();
  struct velk_live_counts c0, c1;
  velk_live_counts(&c0);
  void *ss = velk_init_signal_stack();
  ASSERT_NE(ss, nullptr);
  stack_t cur{};
  // With a null first argument sigaltstack changes nothing and only reports the calling thread's
  // current signal stack.
  ASSERT_EQ(sigaltstack(nullptr, &cur), 0);
  EXPECT_EQ(cur.ss_flags & SS_DISABLE, 0);
  EXPECT_GE(cur.ss_size, static_cast<size_t>(SIGSTKSZ));
  velk_live_counts(&c1);
  EXPECT_EQ(c1.signal_stacks, c0.signal_stacks + 1);
  velk_free_signal_stack(ss);
  ASSERT_EQ(sigaltstack(nullptr, &cur), 0);
  EXPECT_NE(cur.ss_flags & SS_DISABLE, 0);
  velk_live_counts(&c1);
  EXPECT_EQ(c1.signal_stacks, c0.signal_stacks);
  velk_free_signal_stack(nullptr);
  velk_recorder_stop();
  std::vector<velk_event> events = recorded_events();
  // One init and two frees make three events, so the free of null is recorded as well.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, VELK_EV_INIT_SIGNAL_STACK);
  EXPECT_EQ(events[0].arg, reinterpret_cast<uintnat>(ss));
  EXPECT_EQ(events[1].kind, VELK_EV_FREE_SIGNAL_STACK);
  EXPECT_EQ(events[1].arg, reinterpret_cast<uintnat>(ss));
}

TEST_F(Support, TheEnteredProfilerStateCountsTheWordsAllocated) {
  memprof_thread_t main_state = velk_memprof_main_thread(velk_state);
  EXPECT_EQ(velk_memprof_current(), main_state);
  memprof_thread_t other = velk_memprof_new_thread(velk_state);
  ASSERT_NE(other, nullptr);
  velk_recorder_start();
  // Recording surrounds this one call, so exactly one event is expected below.
  velk_memprof_enter_thread(other);
  velk_recorder_stop();
  EXPECT_EQ(velk_memprof_current(), other);
  uintnat main_before = velk_memprof_allocated_words(main_state);
  velk_alloc(9, 0); // ten words with the header
  EXPECT_EQ(velk_memprof_allocated_words(other), 10u);
  EXPECT_EQ(velk_memprof_allocated_words(main_state), main_before);
  // The domain's own state is entered again before `other` is deleted, so the current state is
  // never a deleted one.
  velk_memprof_enter_thread(main_state);
  velk_memprof_delete_thread(other);
  std::vector<velk_event> events = recorded_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, VELK_EV_MEMPROF_ENTER_THREAD);
  EXPECT_EQ(events[0].arg, reinterpret_cast<uintnat>(other));
  struct velk_live_counts c;
  velk_live_counts(&c);
  // The domain's own state still exists here, so this count covers only states made by
  // velk_memprof_new_thread.
  EXPECT_EQ(c.memprof_threads, 0);
}

TEST_F(Support, ADomainsOwnProfilerStateCanBeRetiredAndAskedForAgain) {
  memprof_thread_t main_state = velk_memprof_main_thread(velk_state);
  // Deleting the state that is current leaves the domain with none, and allocation goes on
  // uncounted.
  velk_memprof_delete_thread(main_state);
  EXPECT_EQ(velk_memprof_current(), nullptr);
  velk_alloc(3, 0); // counted nowhere
  // Asking again gives back the same pointer with its count at zero. It is then entered, and a
  // block of three fields adds 4 words, header included.
  EXPECT_EQ(velk_memprof_main_thread(velk_state), main_state);
  EXPECT_EQ(velk_memprof_allocated_words(main_state), 0u);
  velk_memprof_enter_thread(main_state);
  velk_alloc(3, 0);
  EXPECT_EQ(velk_memprof_allocated_words(main_state), 4u);
}

using SupportDeathTest = Support;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(SupportDeathTest, MisusedContextPiecesAreFatal) {
  // This style runs the test binary again for each death check instead of continuing in a bare
  // fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        stack_info *s = velk_alloc_main_stack(8);
        s->magic = 0;
        velk_free_stack(s);
      },
      "is not a live stack");
  alignas(16) static char not_a_state[64] = {};
  EXPECT_DEATH(velk_memprof_enter_thread(reinterpret_cast<memprof_thread_t>(not_a_state)),
               "is not a live profiler state");
  // The test thread holds the lock, so the first release is legal and the second is fatal. Both
  // happen in the child process, so the parent still holds the lock for the checks below.
  EXPECT_DEATH(
      {
        velk_release_domain_lock();
        velk_release_domain_lock();
      },
      "does not hold the lock");
  EXPECT_DEATH(velk_acquire_domain_lock(), "already holds the lock");
  EXPECT_DEATH(velk_bt_enter_velk(), "is not outside managed code");
}

// ---- Channels ----------------------------------------------------------------------------------

TEST_F(Support, ChannelsBufferWritesAndAreListedWhileOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  channel *ch = velk_open_channel(fds[1]);
  EXPECT_EQ(velk_all_opened_channels, ch);
  velk_channel_write(ch, "hello", 5);
  EXPECT_EQ(ch->buffered, 5u);
  std::string big(5000, 'x');
  velk_channel_write(ch, big.data(), big.size()); // fills the buffer once: it goes out
  // 5 + 5000 = 5005 bytes were written and one full buffer has gone out, so the rest is still
  // waiting. Nobody reads yet, so the pipe itself must have room for what is sent.
  EXPECT_EQ(ch->buffered, 5005u - sizeof ch->buffer);
  // Closing sends the bytes still buffered, as the final comparison shows, and takes the channel
  // off the list.
  velk_close_channel(ch);
  EXPECT_EQ(velk_all_opened_channels, nullptr);
  // The read loop stops at end of file, which comes only once the write end is closed.
  close(fds[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "hello" + big);
}

} // namespace

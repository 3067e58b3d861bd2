// SPDX-License-Identifier: MIT
// The native allocator and the pieces of thread contexts it serves: a domain's small blocks lie
// side by side, go back to the pool they came from, whoever frees them, and come out again
// lowest first whatever order they went back in; a block freed twice or a pointer into one is
// fatal; blocks of every size keep their contents and calloc's are zeroed, reused or not; a
// managed stack grows when a push needs room, keeping its values where the collector and a raise
// find them, up to its maximum; a signal stack is given out untouched, works, and its slot is
// used again; freeing it leaves another stack the caller installed since in place, freeing
// another thread's leaves the caller's alternate stack and errno alone, and freeing the one the
// caller runs on is fatal; a mapping of signal-stack slots that get no handle goes
// back.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "posix_faults.hpp"
#include "runtime_test.hpp"

namespace {

using velk::rt_test::Domain;

class Memory : public velk::test::RuntimeTest {};

// ---- Small blocks --------------------------------------------------------------------------

TEST_F(Memory, ADomainsSmallBlocksLieSideBySideAndGoBackToTheirPool) {
  // The size of a thread record: the collector walks a domain's records one after another.
  constexpr size_t size = 144;
  constexpr int n = 8;
  auto addr = [](void *p) { return reinterpret_cast<uintptr_t>(p); };
  std::vector<void *> mine, theirs;
  void *taken_back = nullptr;
  velk::test::Event made, freed_one;
  for (int i = 0; i < n / 2; ++i)
    mine.push_back(velk_stat_alloc_noexc(size));
  {
    Domain other([&] {
      for (int i = 0; i < n; ++i)
        theirs.push_back(velk_stat_alloc_noexc(size));
      made.set();
      // A block of domain 0 freed here goes back to domain 0's pool, not to this one's.
      freed_one.wait_blocking();
      velk_stat_free(mine[1]);
      taken_back = velk_stat_alloc_noexc(size);
    });
    // Domain 0 goes on where it left off, whatever the other domain took meanwhile.
    ASSERT_TRUE(made.wait_blocking());
    for (int i = n / 2; i < n; ++i)
      mine.push_back(velk_stat_alloc_noexc(size));
    freed_one.set();
  }
  for (int i = 0; i + 1 < n; ++i) {
    EXPECT_EQ(addr(mine[i + 1]) - addr(mine[i]), size) << "domain 0, block " << i;
    EXPECT_EQ(addr(theirs[i + 1]) - addr(theirs[i]), size) << "domain 1, block " << i;
  }
  EXPECT_NE(taken_back, mine[1]);
  void *again = velk_stat_alloc_noexc(size);
  EXPECT_EQ(again, mine[1]) << "the freed block is domain 0's to reuse";
  mine[1] = again;
  for (void *p : mine)
    velk_stat_free(p);
  for (void *p : theirs)
    velk_stat_free(p);
  velk_stat_free(taken_back);
}

TEST_F(Memory, BlocksGivenBackInAnyOrderAreGivenOutAgainLowestFirst) {
  // A thread record's size: records made after others ended must lie as fresh ones do.
  constexpr size_t size = 144;
  constexpr size_t n = 1000; // several slabs
  std::vector<void *> blocks;
  for (size_t i = 0; i < n; ++i)
    blocks.push_back(velk_stat_alloc_noexc(size));
  std::vector<void *> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  std::vector<void *> shuffled = blocks;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  for (void *p : shuffled)
    velk_stat_free(p);
  std::vector<void *> again;
  for (size_t i = 0; i < n; ++i)
    again.push_back(velk_stat_alloc_noexc(size));
  EXPECT_EQ(again, sorted);
  for (void *p : again)
    velk_stat_free(p);
}

TEST_F(Memory, BlocksOfEverySizeKeepTheirContentsAndCallocZeroes) {
  struct velk_live_counts before, after;
  velk_live_counts(&before);
  struct Block {
    unsigned char *p;
    size_t size;
    unsigned char fill;
  };
  std::vector<Block> live;
  auto fill = [&](size_t size, unsigned char byte) {
    auto *p = static_cast<unsigned char *>(velk_stat_alloc_noexc(size));
    ASSERT_NE(p, nullptr);
    memset(p, byte, size);
    live.push_back({p, size, byte});
  };
  // Small and large sizes, across the pools' classes and past them.
  for (size_t size = 1; size <= 600; size += 7)
    fill(size, static_cast<unsigned char>(size));
  std::mt19937 rng(7);
  std::shuffle(live.begin(), live.end(), rng);
  // Half go back; calloc then serves some of those blocks again, and must clear them.
  for (size_t i = 0; i < live.size() / 2; ++i)
    velk_stat_free(live[i].p);
  live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2));
  for (size_t size = 1; size <= 600; size += 7) {
    auto *z = static_cast<unsigned char *>(velk_stat_calloc_noexc(1, size));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + size, [](unsigned char c) { return c == 0; })) << size;
    memset(z, 0xee, size);
    live.push_back({z, size, 0xee});
  }
  for (const Block &b : live) {
    EXPECT_TRUE(std::all_of(b.p, b.p + b.size, [&](unsigned char c) { return c == b.fill; }))
        << "a block of " << b.size << " bytes was overwritten";
    velk_stat_free(b.p);
  }
  velk_live_counts(&after);
  EXPECT_EQ(after.stat_blocks, before.stat_blocks);
}

using MemoryDeathTest = Memory;

TEST_F(MemoryDeathTest, ASmallBlockFreedTwiceOrAPointerIntoOneIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void *p = velk_stat_alloc_noexc(40);
        velk_stat_free(p);
        velk_stat_free(p);
      },
      "velk_stat_free: 0x[0-9a-f]+ is not a block in use \\(freed twice\\?\\)");
  EXPECT_DEATH(
      {
        auto *p = static_cast<char *>(velk_stat_alloc_noexc(40));
        velk_stat_free(p + 16);
      },
      "velk_stat_free: 0x[0-9a-f]+ is not a block that the allocator gave out");
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(MemoryDeathTest, AUseAfterFreeOfASmallBlockIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto *p = static_cast<volatile char *>(velk_stat_alloc_noexc(40));
        velk_stat_free(const_cast<char *>(p));
        p[8] = 1;
      },
      "use-after-poison");
}
#endif

// ---- Managed stacks ------------------------------------------------------------------------

TEST_F(Memory, AStackGrowsWhenAPushNeedsRoomAndKeepsItsValues) {
  constexpr int n = 1000;
  ASSERT_LT(velk_get_init_stack_wsize(), uintnat(n));
  uintnat depth = velk_stack_depth();
  for (int i = 0; i < n; ++i)
    velk_stack_push(velk_copy_string(("pushed " + std::to_string(i)).c_str()));
  EXPECT_GE(velk_state->current_stack->wsize, depth + n);
  velk_gc_collect();
  for (int i = 0; i < n; ++i) {
    value v = velk_stack_peek(uintnat(n - 1 - i));
    ASSERT_TRUE(velk_is_valid_value(v)) << i;
    EXPECT_EQ(std::string(String_val(v)), "pushed " + std::to_string(i));
  }
  for (int i = 0; i < n; ++i)
    velk_stack_pop();
  EXPECT_EQ(velk_stack_depth(), depth);
}

TEST_F(Memory, ARaiseUnwindsAStackThatGrewInsideTheCallback) {
  uintnat depth = velk_stack_depth();
  value marker = velk_copy_string("below the callback");
  velk_stack_push(marker);
  value result = velk_callback_exn(velk::closure([](value) -> value {
                                     for (int i = 0; i < 500; ++i)
                                       velk_stack_push(Val_int(i));
                                     velk_failwith("after growing");
                                   }),
                                   Val_unit);
  EXPECT_EQ(velk::test::exception_result_text(result), "Failure(\"after growing\")");
  EXPECT_EQ(velk_stack_depth(), depth + 1);
  EXPECT_EQ(std::string(String_val(velk_stack_peek(0))), "below the callback");
  velk_stack_pop();
}

class SmallStacks : public ::testing::Test {
protected:
  static constexpr uintnat most = 64;
  void SetUp() override {
    velk_runtime_config config{};
    config.max_stack_wsize = most;
    velk::test::start_runtime(&config);
  }
};

TEST_F(SmallStacks, AStackStopsGrowingAtItsMaximumWithStackOverflow) {
  uintnat depth = velk_stack_depth();
  uintnat pushed = 0;
  std::string raised = velk::test::raised_text([&] {
    for (;;) {
      velk_stack_push(Val_int(1));
      ++pushed;
    }
  });
  EXPECT_EQ(raised, "Stack_overflow");
  // The callback's own frame (the closure and its argument) took two words.
  EXPECT_EQ(depth + 2 + pushed, most);
  EXPECT_EQ(velk_stack_depth(), depth);
}

// ---- Signal stacks -------------------------------------------------------------------------

std::atomic<uintptr_t> handler_local{0};
std::atomic<bool> handler_on_stack{false};

void note_signal_stack(int) {
  int local = 0;
  handler_local.store(reinterpret_cast<uintptr_t>(&local));
  stack_t cur{};
  handler_on_stack.store(sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_ONSTACK) != 0);
}

TEST_F(Memory, ASignalStackIsGivenOutUntouchedWorksAndItsSlotIsUsedAgain) {
  void *ss = velk_init_signal_stack();
  ASSERT_NE(ss, nullptr);
  stack_t cur{};
  ASSERT_EQ(sigaltstack(nullptr, &cur), 0);
  auto base = reinterpret_cast<uintptr_t>(cur.ss_sp);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(base % page, 0u);
  std::vector<unsigned char> resident((cur.ss_size + page - 1) / page);
  ASSERT_EQ(mincore(cur.ss_sp, cur.ss_size, resident.data()), 0);
  EXPECT_TRUE(std::none_of(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }))
      << "installing the signal stack touched its pages";

  struct sigaction sa {
  }, old{};
  sa.sa_handler = note_signal_stack;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  raise(SIGUSR2);
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_TRUE(handler_on_stack.load());
  EXPECT_GE(handler_local.load(), base);
  EXPECT_LT(handler_local.load(), base + cur.ss_size);

  velk_free_signal_stack(ss);
  void *again = velk_init_signal_stack();
  EXPECT_EQ(again, ss) << "the freed slot is the next one given out";
  velk_free_signal_stack(again);
}

TEST_F(Memory, FreeingASignalStackLeavesAnotherThatTheCallerInstalledSinceInPlace) {
  void *ss = velk_init_signal_stack();
  ASSERT_NE(ss, nullptr);
  std::vector<char> own(static_cast<size_t>(std::max<long>(SIGSTKSZ, 64 * 1024)));
  stack_t mine{}, cur{};
  mine.ss_sp = own.data();
  mine.ss_size = own.size();
  ASSERT_EQ(sigaltstack(&mine, nullptr), 0);
  velk_free_signal_stack(ss);
  ASSERT_EQ(sigaltstack(nullptr, &cur), 0);
  EXPECT_EQ(cur.ss_flags & SS_DISABLE, 0);
  EXPECT_EQ(cur.ss_sp, own.data());
  EXPECT_EQ(cur.ss_size, own.size());
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

// A stack that another thread installed (a thread gone since, as the lost records of a forked
// child are): its free must not touch the caller's own alternate stack, not even to turn it off
// for a moment, whether the caller has one or not, and must leave the caller's errno as it was.
// Every change of an alternate stack is refused meanwhile, so a free that tries one is seen.
TEST_F(Memory, FreeingAnotherThreadsSignalStackLeavesTheCallersAloneAndItsErrno) {
  using velk::test::PosixCall;
  for (bool caller_has_one : {true, false}) {
    SCOPED_TRACE(caller_has_one ? "the caller has a signal stack" : "the caller has none");
    void *others = nullptr;
    std::thread([&] { others = velk_init_signal_stack(); }).join();
    ASSERT_NE(others, nullptr);
    void *own = caller_has_one ? velk_init_signal_stack() : nullptr;
    stack_t before{}, after{};
    ASSERT_EQ(sigaltstack(nullptr, &before), 0);
    const unsigned refused_before = velk::test::posix_failures_hit(PosixCall::sigaltstack);
    velk::test::arm_posix_failure(PosixCall::sigaltstack, EPERM, 0, 1000);
    errno = EDOM;
    velk_free_signal_stack(others);
    const int errno_after = errno;
    const unsigned refused =
        velk::test::posix_failures_hit(PosixCall::sigaltstack) - refused_before;
    velk::test::disarm_posix_failures();
    EXPECT_EQ(refused, 0u) << "the free tried to change the caller's alternate stack";
    EXPECT_EQ(errno_after, EDOM);
    ASSERT_EQ(sigaltstack(nullptr, &after), 0);
    EXPECT_EQ(after.ss_flags, before.ss_flags);
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    EXPECT_EQ(after.ss_size, before.ss_size);
    velk_free_signal_stack(own);
  }
}

// A thread's signal stack costs it one system call to install and one to free at its end (it
// must be turned off there, before its slot can go to another thread); freeing another thread's
// stack costs none, since it cannot be the caller's.
TEST_F(Memory, ASignalStackCostsOneSystemCallToInstallAndOneToFree) {
  using velk::test::sigaltstack_calls;
  std::thread([] {
    unsigned before = sigaltstack_calls();
    void *own = velk_init_signal_stack();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(sigaltstack_calls() - before, 1u) << "installing the caller's own";
    before = sigaltstack_calls();
    velk_free_signal_stack(own);
    EXPECT_EQ(sigaltstack_calls() - before, 1u) << "freeing the caller's own";
    stack_t cur{};
    ASSERT_EQ(sigaltstack(nullptr, &cur), 0);
    EXPECT_NE(cur.ss_flags & SS_DISABLE, 0) << "the freed stack is still installed";
  }).join();
  void *others = nullptr;
  std::thread([&] { others = velk_init_signal_stack(); }).join();
  ASSERT_NE(others, nullptr);
  const unsigned before = sigaltstack_calls();
  velk_free_signal_stack(others);
  EXPECT_EQ(sigaltstack_calls() - before, 0u) << "freeing another thread's";
}

void *signal_stack_to_free = nullptr;
void free_the_stack_it_runs_on(int) {
  velk_free_signal_stack(signal_stack_to_free);
}

TEST_F(MemoryDeathTest, FreeingTheSignalStackTheCallerRunsOnIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        signal_stack_to_free = velk_init_signal_stack();
        struct sigaction sa {};
        sa.sa_handler = free_the_stack_it_runs_on;
        sa.sa_flags = SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, nullptr);
        raise(SIGUSR2);
      },
      "velk_free_signal_stack: the calling thread is running on that stack");
}

TEST_F(Memory, AMappingForSignalStacksWhoseSlotsGetNoHandleGoesBack) {
  struct velk_live_counts before, after;
  velk_live_counts(&before);
  const unsigned hits_before = velk_fault_hits(VELK_FAULT_SIGNAL_STACK_HANDLE);
  // Armed from the start, the fault hits only once the slots kept for reuse are used up and a
  // new mapping is made.
  velk_fault_arm(VELK_FAULT_SIGNAL_STACK_HANDLE, 0, 1);
  std::vector<void *> taken;
  void *ss;
  while ((ss = velk_init_signal_stack()) != nullptr && taken.size() < 100000)
    taken.push_back(ss);
  velk_fault_disarm_all();
  EXPECT_EQ(ss, nullptr);
  EXPECT_EQ(velk_fault_hits(VELK_FAULT_SIGNAL_STACK_HANDLE), hits_before + 1);
  velk_live_counts(&after);
  EXPECT_EQ(after.signal_stack_slots, before.signal_stack_slots)
      << "the mapping whose slots got no handle was kept";
  // The next call maps again, and its slots are given out.
  ss = velk_init_signal_stack();
  EXPECT_NE(ss, nullptr);
  taken.push_back(ss);
  for (void *t : taken)
    velk_free_signal_stack(t);
}

} // namespace

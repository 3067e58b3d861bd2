// SPDX-License-Identifier: MIT
// Bringing the library up in the runtime that loaded it: the first descriptor of the process,
// the domain test, the chaining of the root-scanning hook, a key that cannot be made, and the
// domains that start later, in new or reused slots.
#include <errno.h>

#include <atomic>
#include <string>

#include "registry_support.hpp"
#include "velk_test.hpp"

namespace {

using namespace velk::test;

class StartupBeforeInitTest : public RuntimeTest {};
class StartupTest : public ThreadsTest {};

// A spawned domain that waits (in a blocking section) until released.
class WaitingDomain {
public:
  WaitingDomain() {
    value clos = velk::closure([this](value) {
      up_.set();
      finish_.wait_blocking();
      return Val_unit;
    });
    handle_ = velk_domain_spawn(clos);
    EXPECT_TRUE(up_.wait_blocking());
  }
  ~WaitingDomain() { end(); }
  void end() {
    if (handle_ == nullptr)
      return;
    finish_.set();
    velk_domain_join(handle_);
    handle_ = nullptr;
  }

private:
  Event up_, finish_;
  velk_domain_handle *handle_ = nullptr;
};

// What a spawned domain's main thread saw of itself.
struct DomainSeen {
  int domain = -1;
  intnat thread_id = -1;
  value start_closure = Val_long(-1);
};

DomainSeen run_domain(const std::function<void()> &first = [] {}) {
  DomainSeen seen;
  value clos = velk::closure([&](value) {
    first();
    seen.domain = velk_state->id;
    value self = lib().self(Val_unit);
    seen.thread_id = Long_val(lib().id(self));
    seen.start_closure = Field(self, 1);
    return Val_unit;
  });
  velk_domain_join(velk_domain_spawn(clos));
  return seen;
}

TEST_F(StartupTest, MainThreadHasTheFirstDescriptorOfTheProcess) {
  value self = lib().self(Val_unit);
  ASSERT_TRUE(Is_block(self));
  EXPECT_EQ(Tag_val(self), 0u);
  EXPECT_EQ(Wosize_val(self), 3u);
  EXPECT_EQ(Field(self, 0), Val_long(0));
  EXPECT_EQ(Field(self, 1), Val_unit);
  value status = Field(self, 2);
  ASSERT_TRUE(Is_block(status));
  ASSERT_EQ(Tag_val(status), unsigned{Custom_tag});
  EXPECT_STREQ(Custom_ops_val(status)->identifier, "_threadstatus");
  EXPECT_EQ(lib().id(self), Field(self, 0));
  EXPECT_EQ(lib().self(Val_unit), self);
}

TEST_F(StartupBeforeInitTest, InitializeWhileTwoDomainsRunRaisesAndChangesNothing) {
  load_library();
  Hooks before = Hooks::now();
  struct velk_live_counts counts_before {
  }, counts_after{};
  {
    WaitingDomain other;
    ASSERT_EQ(velk_num_domains_running.load(), 2u);
    velk_live_counts(&counts_before);
    std::string raised = raised_text([] { lib().initialize(Val_unit); });
    velk_live_counts(&counts_after);
    EXPECT_EQ(raised, "Failure(\"velk_thread_initialize: cannot initialize Thread while several "
                      "domains are running.\")");
    EXPECT_TRUE(Hooks::now() == before) << "a hook was installed";
    EXPECT_EQ(counts_after.stat_blocks, counts_before.stat_blocks) << "something was allocated";
  }
  // Alone again, a new call starts over, and the failed one drew no id.
  ASSERT_EQ(velk_num_domains_running.load(), 1u);
  EXPECT_EQ(raised_text([] { lib().initialize(Val_unit); }), "");
  EXPECT_FALSE(Hooks::now() == before);
  EXPECT_EQ(lib().id(lib().self(Val_unit)), Val_long(0));
}

TEST_F(StartupTest, SecondInitializeIsIgnoredEvenWithSeveralDomains) {
  WaitingDomain other;
  ASSERT_EQ(velk_num_domains_running.load(), 2u);
  Hooks hooks = Hooks::now();
  value self = lib().self(Val_unit);
  std::string raised = raised_text([] { EXPECT_EQ(lib().initialize(Val_unit), Val_unit); });
  EXPECT_EQ(raised, "");
  EXPECT_TRUE(Hooks::now() == hooks);
  EXPECT_EQ(lib().self(Val_unit), self);
  other.end();
  // No descriptor was made by the second call: the domain that started first got id 1.
  EXPECT_EQ(run_domain().thread_id, 2);
}

std::atomic<int> earlier_calls_in_domain0{0};
scan_roots_hook runtime_scan_hook = nullptr;
void earlier_scan_hook(scanning_action action, scanning_action_flags flags, void *fdata,
                       velk_domain_state *state) {
  if (state->id == 0)
    earlier_calls_in_domain0.fetch_add(1);
  if (runtime_scan_hook != nullptr)
    runtime_scan_hook(action, flags, fdata, state);
}

TEST_F(StartupBeforeInitTest, HookInstalledEarlierStillScansAfterInitialize) {
  runtime_scan_hook = velk_scan_roots_hook.load();
  velk_scan_roots_hook.store(earlier_scan_hook);
  load_library();
  lib().initialize(Val_unit);
  EXPECT_NE(velk_scan_roots_hook.load(), &earlier_scan_hook);
  EXPECT_NE(velk_scan_roots_hook.load(), nullptr);
  int calls = earlier_calls_in_domain0.load();
  velk_gc_collect();
  EXPECT_GT(earlier_calls_in_domain0.load(), calls);
  // The library's own walk ran too: the main descriptor is still a live block with id 0.
  value self = lib().self(Val_unit);
  EXPECT_TRUE(velk_is_valid_value(self));
  EXPECT_EQ(lib().id(self), Val_long(0));
}

TEST_F(StartupBeforeInitTest, KeyThatCannotBeCreatedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  load_library();
  EXPECT_DEATH(
      {
        arm_posix_failure(PosixCall::pthread_key_create, EAGAIN, 0, 1, Caller::library_only);
        lib().initialize(Val_unit);
      },
      "Fatal error: velk_thread_initialize: ");
}

// An initialization that fails after it made its key deletes it again: a program that retries
// does not leak a key per attempt (the system has a few hundred). The key is the lowest free
// one, so each retry gets the same key back, and so does the initialization that succeeds.
TEST_F(StartupBeforeInitTest, FailedInitializationsLeaveNoKeyBehind) {
  load_library();
  pthread_key_t first_key = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    arm_posix_failure(PosixCall::pthread_mutex_init, EAGAIN, 0, 1, Caller::library_only);
    EXPECT_EQ(
        raised_text([] { lib().initialize(Val_unit); }),
        "Sys_error(\"velk_thread_domain_initialize_hook: Resource temporarily unavailable\")");
    disarm_posix_failures();
    if (attempt == 0)
      first_key = *lib().key;
    EXPECT_EQ(*lib().key, first_key) << "attempt " << attempt << " made a key of its own";
  }
  lib().initialize(Val_unit);
  EXPECT_EQ(*lib().key, first_key);
  EXPECT_EQ(thread_id_of(lib().self(Val_unit)), 0);
}

TEST_F(StartupTest, LaterDomainsGetRecordsWithTheNextIds) {
  DomainSeen first = run_domain();
  DomainSeen second = run_domain();
  EXPECT_NE(first.domain, 0);
  EXPECT_EQ(first.thread_id, 1);
  EXPECT_EQ(first.start_closure, Val_unit);
  EXPECT_NE(second.domain, 0);
  EXPECT_EQ(second.thread_id, 2) << "ids are never reused, also when a slot is";
  EXPECT_EQ(lib().id(lib().self(Val_unit)), Val_long(0));
}

// The domain that reuses a slot creates no mutex and no condition variable for its master lock:
// with the second such creation by the library armed to fail, the domain starts (its status
// event makes the first) and nothing failed.
class ReusedSlotTest : public StartupTest, public ::testing::WithParamInterface<PosixCall> {};

TEST_P(ReusedSlotTest, DomainStartsWithoutCreatingLockObjects) {
  DomainSeen first = run_domain();
  ASSERT_NE(first.domain, 0);
  unsigned hits = 99;
  arm_posix_failure(GetParam(), EAGAIN, 1, 1, Caller::library_only);
  DomainSeen second = run_domain([&] {
    hits = posix_failures_hit(GetParam());
    disarm_posix_failures();
  });
  disarm_posix_failures();
  ASSERT_EQ(second.domain, first.domain) << "the runtime did not reuse the slot";
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(second.thread_id, 2);
}

INSTANTIATE_TEST_SUITE_P(Calls, ReusedSlotTest,
                         ::testing::Values(PosixCall::pthread_mutex_init,
                                           PosixCall::pthread_cond_init),
                         [](const auto &info) {
                           return std::string(
                               info.param == PosixCall::pthread_mutex_init ? "mutex" : "condition");
                         });

} // namespace

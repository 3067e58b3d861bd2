// SPDX-License-Identifier: MIT
// What a careless caller meets: primitives before the library is initialized, joins that could
// never return or that are given something else than a thread, and unregistrations by threads
// that may not leave. Each is refused with a clear error and changes nothing.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "lifecycle2_support.hpp"
#include "lifecycle_support.hpp"

namespace {

using namespace velk::test;
using namespace velk::test::lifecycle;

// Runs `body` on a new plain OS thread and waits for its end inside a blocking section, so that
// the thread can take domain 0's master lock meanwhile.
void on_native_thread(const std::function<void()> &body) {
  std::thread t(body);
  velk::Blocking section;
  t.join();
}

// ---- Before initialization ---------------------------------------------------------------------

// A primitive and how to make its argument (made before the call, by a running thread).
struct EarlyCall {
  const char *name;
  std::function<value(value)> call;
  std::function<value()> argument = [] { return Val_unit; };
};

void PrintTo(const EarlyCall &c, std::ostream *os) {
  *os << c.name;
}

const EarlyCall early_calls[] = {
    {"velk_thread_self", [](value v) { return lib().self(v); }},
    {"velk_thread_yield", [](value v) { return lib().yield(v); }},
    {"velk_thread_new", [](value v) { return lib().thread_new(v); },
     [] { return velk::closure([](value) { return Val_unit; }); }},
    {"velk_thread_cleanup", [](value v) { return lib().cleanup(v); }},
    {"velk_thread_uncaught_exception", [](value v) { return lib().uncaught_exception(v); },
     [] { return velk_make_exception("Exit", Val_unit); }},
    {"velk_thread_join", [](value v) { return lib().join(v); }},
};

class BeforeInitialization : public RuntimeTest, public ::testing::WithParamInterface<EarlyCall> {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    load_library();
  }
};

// The primitive raises the runtime's failure exception, whose text names it and says why; the
// library is still not initialized afterwards and initializes normally.
TEST_P(BeforeInitialization, PrimitiveRaisesAndNamesItself) {
  const EarlyCall &c = GetParam();
  EXPECT_EQ(raised_text([&] { c.call(c.argument()); }),
            std::string("Failure(\"") + c.name +
                ": the threads library is not initialized "
                "(velk_thread_initialize has not run)\")");
  lib().initialize(Val_unit);
  EXPECT_EQ(thread_id_of(lib().self(Val_unit)), 0);
}

INSTANTIATE_TEST_SUITE_P(Primitives, BeforeInitialization, ::testing::ValuesIn(early_calls),
                         [](const ::testing::TestParamInfo<EarlyCall> &info) {
                           return std::string(info.param.name);
                         });

// The same primitives from inside a blocking section: the caller holds no domain lock, so the
// runtime cannot raise in it, and the process ends with a message that names the primitive,
// says why and what the caller does first, instead of a complaint of the runtime's about the
// text of a raise that could not be made.
class BeforeInitializationDeathTest : public BeforeInitialization {};

TEST_P(BeforeInitializationDeathTest,
       FromInsideABlockingSectionEndsTheProcessAndNamesThePrimitive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EarlyCall &c = GetParam();
  EXPECT_DEATH(
      {
        value argument = c.argument();
        velk::Root argument_root(argument);
        velk::Blocking section;
        c.call(argument);
      },
      std::string(c.name) +
          ": the threads library is not initialized \\(velk_thread_initialize has not run\\), "
          "and the calling thread is inside a blocking section and holds no domain lock \\(it "
          "calls velk_leave_blocking_section first\\)");
}

INSTANTIATE_TEST_SUITE_P(Primitives, BeforeInitializationDeathTest,
                         ::testing::ValuesIn(early_calls),
                         [](const ::testing::TestParamInfo<EarlyCall> &info) {
                           return std::string(info.param.name);
                         });

// Until initialization the library's key variable names no key of its own; a thread whose
// slot 0 holds another library's data is left alone.
TEST(BeforeInitializationNative, UnregisterTouchesNoKey) {
  start_runtime();
  load_library();
  // Makes sure key 0 exists, whoever owns it.
  pthread_key_t own_key;
  ASSERT_EQ(pthread_key_create(&own_key, nullptr), 0);
  on_native_thread([] {
    // The owner's own value goes back afterwards: it may need it when the thread ends.
    void *owners = pthread_getspecific(0);
    int someone_elses_data = 0;
    ASSERT_EQ(pthread_setspecific(0, &someone_elses_data), 0);
    EXPECT_EQ(lib().c_unregister(), 0);
    EXPECT_EQ(pthread_getspecific(0), &someone_elses_data);
    pthread_setspecific(0, owners);
  });
  EXPECT_EQ(lib().c_unregister(), 0);
}

// ---- Primitives from threads that cannot run managed code --------------------------------------

// A primitive that needs the calling thread to run managed code, called from a thread that does
// not: a native thread the runtime does not know, or a registered one inside its blocking
// section (it holds no domain lock, and another thread may be running the domain). There is no
// handler to raise in, so the process ends, with a message that names the primitive and says why.
struct StrayCall {
  const char *name;
  const char *primitive;
  std::function<void()> call;
};

void PrintTo(const StrayCall &c, std::ostream *os) {
  *os << c.name;
}

const StrayCall stray_calls[] = {
    {"self", "velk_thread_self", [] { lib().self(Val_unit); }},
    {"new", "velk_thread_new", [] { lib().thread_new(Val_unit); }},
    {"join", "velk_thread_join", [] { lib().join(Val_unit); }},
    {"cleanup", "velk_thread_cleanup", [] { lib().cleanup(Val_unit); }},
    {"uncaught_exception", "velk_thread_uncaught_exception",
     [] { lib().uncaught_exception(Val_unit); }},
};

class StrayCallDeathTest : public ThreadsTest, public ::testing::WithParamInterface<StrayCall> {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadsTest::SetUp();
    // A tick thread in domain 0, which a stray cleanup would stop from under its holder.
    lib().join(lifecycle::spawn([] {}));
  }
};

TEST_P(StrayCallDeathTest, FromANativeThreadThatNeverRegistered) {
  const StrayCall &c = GetParam();
  EXPECT_DEATH(on_native_thread(c.call),
               std::string(c.primitive) +
                   ": the calling thread is not known to the threads library \\(a thread that "
                   "the runtime did not create calls velk_c_thread_register first\\)");
}

TEST_P(StrayCallDeathTest, FromARegisteredThreadInsideItsBlockingSection) {
  const StrayCall &c = GetParam();
  EXPECT_DEATH(on_native_thread([&] {
                 if (lib().c_register() == 1)
                   c.call();
               }),
               std::string(c.primitive) +
                   ": the calling thread is inside a blocking section and holds no domain lock");
}

INSTANTIATE_TEST_SUITE_P(Primitives, StrayCallDeathTest, ::testing::ValuesIn(stray_calls),
                         [](const ::testing::TestParamInfo<StrayCall> &info) {
                           return std::string(info.param.name);
                         });

// The interrupt hook is exported: native code may call it from a thread bound to no domain.
TEST(StrayInterruptDeathTest, FromAThreadBoundToNoDomain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start_runtime();
  load_library();
  lib().initialize(Val_unit);
  EXPECT_DEATH(on_native_thread([] { lib().interrupt_hook(); }),
               "velk_thread_interrupt_hook: the calling thread is bound to no domain");
}

// ---- Joins that could never return ---------------------------------------------------------

class MisuseTest : public ThreadsTest {};

const std::string self_join = "Failure(\"Thread.join: a thread cannot join itself\")";
const std::string main_join = "Failure(\"Thread.join: the main thread of a domain cannot be "
                              "joined from that domain, whose stop it waits for\")";

// A thread that joins itself, through its descriptor or a copy of it, is told so and goes on.
TEST_F(MisuseTest, JoiningOneselfRaises) {
  value self = lib().self(Val_unit);
  velk::Root self_root(self);
  EXPECT_EQ(raised_text([&] { lib().join(self); }), self_join);
  EXPECT_EQ(raised_text([&] {
              lib().join(velk_alloc_3(0, Field(self, 0), Field(self, 1), Field(self, 2)));
            }),
            self_join);
  Counter ran;
  value t = spawn([&] {
    value mine = lib().self(Val_unit);
    velk::Root mine_root(mine);
    if (raised_text([&] { lib().join(mine); }) == self_join)
      ran.add();
  });
  lib().join(t);
  EXPECT_EQ(ran.get(), 1);
  EXPECT_EQ(lib().self(Val_unit), self);
}

// A thread of a domain (created there, or registered in domain 0) that joins the domain's main
// thread is told so: the main thread ends only when the domain stops, after joining it.
TEST_F(MisuseTest, JoiningTheMainThreadOfOnesDomainRaises) {
  GlobalSlot main_descr;
  main_descr.set(lib().self(Val_unit));
  std::string created_saw, registered_saw;
  lib().join(spawn([&] { created_saw = raised_text([&] { lib().join(main_descr.get()); }); }));
  EXPECT_EQ(created_saw, main_join);
  on_native_thread([&] {
    ASSERT_EQ(lib().c_register(), 1);
    velk_leave_blocking_section();
    registered_saw = raised_text([&] { lib().join(main_descr.get()); });
    velk_enter_blocking_section();
    EXPECT_EQ(lib().c_unregister(), 1);
  });
  EXPECT_EQ(registered_saw, main_join);

  // In a spawned domain the join would hold the domain's stop for ever; the domain stops.
  std::string spawned_saw;
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    GlobalSlot domain_main;
    domain_main.set(lib().self(Val_unit));
    lib().join(spawn([&] { spawned_saw = raised_text([&] { lib().join(domain_main.get()); }); }));
    return Val_unit;
  }));
  velk_domain_join(domain);
  EXPECT_EQ(spawned_saw, main_join);
}

// Another domain's main thread can be joined: it ends when its domain stops.
TEST_F(MisuseTest, TheMainThreadOfAnotherDomainCanBeJoined) {
  GlobalSlot other_main;
  Event published, release;
  velk_domain_handle *domain = velk_domain_spawn(velk::closure([&](value) {
    other_main.set(lib().self(Val_unit));
    published.set();
    release.wait_blocking();
    return Val_unit;
  }));
  ASSERT_TRUE(published.wait_blocking());
  Counter joined;
  value joiner = spawn([&] {
    lib().join(other_main.get());
    joined.add();
  });
  velk::Root joiner_root(joiner);
  release.set();
  velk_domain_join(domain);
  lib().join(joiner);
  EXPECT_EQ(joined.get(), 1);
}

// ---- Joins of what is not a thread -----------------------------------------------------------

struct NotAThread {
  const char *name;
  value (*make)();
};

void PrintTo(const NotAThread &n, std::ostream *os) {
  *os << n.name;
}

const custom_operations other_custom_ops = {
    "_not_a_threadstatus", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const NotAThread not_threads[] = {
    {"unit", [] { return Val_unit; }},
    {"integer", [] { return Val_long(12345); }},
    {"string", [] { return velk_copy_string("Thread 7"); }},
    {"pair", [] { return velk_alloc(2, 0); }},
    {"four_fields", [] { return velk_alloc(4, 0); }},
    {"triple_of_integers", [] { return velk_alloc_3(0, Val_long(1), Val_long(2), Val_long(3)); }},
    {"triple_with_a_string_for_status",
     [] {
       value s = velk_copy_string("_threadstatus");
       return velk_alloc_3(0, Val_long(1), Val_unit, s);
     }},
    {"triple_with_another_custom_block",
     [] {
       value c = velk_alloc_custom(&other_custom_ops, sizeof(void *), 0, 1);
       return velk_alloc_3(0, Val_long(1), Val_unit, c);
     }},
    {"triple_of_another_tag",
     [] {
       value status = Field(lib().self(Val_unit), 2);
       velk::Root status_root(status);
       value b = velk_alloc(3, 1);
       Field(b, 0) = Val_long(0);
       Field(b, 2) = status;
       return b;
     }},
    {"the_status_block_itself", [] { return Field(lib().self(Val_unit), 2); }},
};

class NotAThreadTest : public ThreadsTest, public ::testing::WithParamInterface<NotAThread> {};

TEST_P(NotAThreadTest, JoinAndIdRaiseAndTouchNothing) {
  value v = GetParam().make();
  velk::Root v_root(v);
  EXPECT_EQ(raised_text([&] { lib().join(v); }),
            "Failure(\"Thread.join: the argument is not a thread descriptor\")");
  EXPECT_EQ(raised_text([&] { lib().id(v); }),
            "Failure(\"Thread.id: the argument is not a thread descriptor\")");
  // The caller still holds the master lock and takes turns as before.
  lib().join(spawn([] {}));
  EXPECT_EQ(thread_id_of(lib().self(Val_unit)), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, NotAThreadTest, ::testing::ValuesIn(not_threads),
                         [](const ::testing::TestParamInfo<NotAThread> &info) {
                           return std::string(info.param.name);
                         });

// A thread is made only of a closure: anything else would end the process in the new thread,
// where nobody can catch it. Nothing is created, no id is drawn.
TEST_F(MisuseTest, CreatingAThreadOfSomethingElseThanAClosureRaises) {
  Roots<2> t;
  t[0] = spawn([] {});
  for (const NotAThread &n : not_threads) {
    SCOPED_TRACE(n.name);
    value v = n.make();
    velk::Root v_root(v);
    EXPECT_EQ(raised_text([&] { lib().thread_new(v); }),
              "Failure(\"Thread.create: the argument is not a closure\")");
  }
  t[1] = spawn([] {});
  EXPECT_EQ(thread_id_of(t[1]), thread_id_of(t[0]) + 1);
  lib().join(t[0]);
  lib().join(t[1]);
}

// The native API frees no record that is not there.
TEST(NativeApi, FreeingNoRecordDoesNothing) {
  start_runtime();
  load_library();
  auto free_info =
      reinterpret_cast<void (*)(void *)>(velk_find_library_symbol("velk_thread_free_info"));
  ASSERT_NE(free_info, nullptr);
  free_info(nullptr);
}

// ---- Unregistrations that may not happen ------------------------------------------------------

// Each row calls velk_c_thread_unregister from a thread that may not leave the runtime that way;
// it must return 0 and the thread must go on exactly as before.
struct Unregistration {
  const char *name;
  // Runs on the thread of managed code that the row is about; returns what unregister gave.
  std::function<int()> call;
};

void PrintTo(const Unregistration &u, std::ostream *os) {
  *os << u.name;
}

int unregister_inside_blocking_section() {
  velk::Blocking section;
  return lib().c_unregister();
}

class RefusedUnregistration : public ThreadsTest,
                              public ::testing::WithParamInterface<Unregistration> {};

// Checks the calling thread of managed code around the row's call: same descriptor, still able
// to allocate across a collection and to hand over to another thread.
int call_and_check(const std::function<int()> &call) {
  value self = lib().self(Val_unit);
  velk::Root self_root(self);
  int result = call();
  EXPECT_EQ(lib().self(Val_unit), self);
  value s = velk_copy_string("still running");
  velk::Root s_root(s);
  velk_gc_collect();
  EXPECT_EQ(text_of(s), "still running");
  lib().join(spawn([] {}));
  return result;
}

TEST_P(RefusedUnregistration, ReturnsZeroAndChangesNothing) {
  const Unregistration &row = GetParam();
  EXPECT_EQ(call_and_check(row.call), 0);
}

const Unregistration refused_unregistrations[] = {
    {"main_thread_holding_the_lock", [] { return lib().c_unregister(); }},
    {"main_thread_in_a_blocking_section", unregister_inside_blocking_section},
    {"created_thread_holding_the_lock",
     [] {
       std::atomic<int> result{-1};
       lib().join(spawn([&] { result = call_and_check([] { return lib().c_unregister(); }); }));
       return result.load();
     }},
    {"created_thread_in_a_blocking_section",
     [] {
       std::atomic<int> result{-1};
       lib().join(spawn([&] { result = call_and_check(unregister_inside_blocking_section); }));
       return result.load();
     }},
    {"spawned_domains_main_thread",
     [] {
       std::atomic<int> result{-1};
       velk_domain_join(velk_domain_spawn(velk::closure([&](value) {
         result = call_and_check(unregister_inside_blocking_section);
         return Val_unit;
       })));
       return result.load();
     }},
    {"registered_thread_holding_the_lock",
     [] {
       std::atomic<int> result{-1};
       on_native_thread([&] {
         ASSERT_EQ(lib().c_register(), 1);
         velk_leave_blocking_section();
         result = call_and_check([] { return lib().c_unregister(); });
         velk_enter_blocking_section();
         EXPECT_EQ(lib().c_unregister(), 1);
       });
       return result.load();
     }},
};

INSTANTIATE_TEST_SUITE_P(Threads, RefusedUnregistration,
                         ::testing::ValuesIn(refused_unregistrations),
                         [](const ::testing::TestParamInfo<Unregistration> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

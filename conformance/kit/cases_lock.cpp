// SPDX-License-Identifier: MIT
// The domain lock as the library sees it: one holder at a time, and a release that lets a
// waiter in. Exclusion is checked by a witness that every thread updates while it runs managed
// code without a safepoint (a stretch): entering a stretch while another thread is in one means
// two threads held domain 0 at once. The threads change hands on every road (ticks at a short
// period, yields, blocking sections, allocations); on a host with a backup thread, the backup
// thread takes part through the interrupt hook, where it holds the domain lock; with a second
// domain, that domain's collections take domain 0's lock while its threads are outside. Wake-ups
// are checked with a bound: a thread that waits for the domain must get it within a generous
// time after its holder lets go.
#include <sched.h>

#include "kit.hpp"

namespace {

using namespace kit;

// ---- The exclusion witness -------------------------------------------------------------------

std::atomic<int> inside{0};
std::atomic<pid_t> inside_tid{0};
std::atomic<const char *> inside_who{""};
std::atomic<long> backup_stretches{0};

// The calling thread holds domain 0 and says so; fails if another thread says so too.
void enter_inside(const char *who) {
  int before = inside.fetch_add(1);
  if (before != 0)
    KIT_FAIL(std::string("two threads held domain 0 at once: ") + who +
             " began to run managed code while " + inside_who.load() + " (OS thread " +
             std::to_string(inside_tid.load()) + ") ran it (" +
             point(domain_lock_excludes_and_wakes) + ")");
  inside_tid.store(current_tid());
  inside_who.store(who);
}

void leave_inside() {
  inside_tid.store(0);
  inside_who.store("");
  inside.fetch_sub(1);
}

// Runs managed code of domain 0 without a safepoint for a while: `kept`, a root of the caller, must
// neither move nor change meanwhile (nobody collects while this thread holds the domain).
void stretch(const char *who, value *kept, intnat n) {
  enter_inside(who);
  const value at_start = kept != nullptr ? *kept : Val_unit;
  for (int i = 0; i < 64; ++i) {
    if (i % 16 == 0)
      sched_yield(); // lets a thread that wrongly holds the domain too run into this one
    KIT_CHECK(kept == nullptr || *kept == at_start,
              std::string("a value of ") + who +
                  " moved while it ran managed code without a safepoint: a collection ran "
                  "meanwhile, which holds every domain lock (" +
                  point(domain_lock_excludes_and_wakes) + ")");
  }
  if (kept != nullptr)
    check_witness(*kept, n, std::string("a local root of ") + who + " in a stretch");
  leave_inside();
}

enum class Mix { every_road, mostly_outside };
Mix mix;
int rounds;

// Domain 1's allocations, and the backup thread's stretches: what a thread that stays outside
// managed code waits for (briefly: every thread of the domain outside is what lets them happen).
std::atomic<long> other_domain_blocks{0};

void stay_outside() {
  if (mix != Mix::mostly_outside) {
    sched_yield();
    return;
  }
  const long backup_before = backup_stretches.load();
  const long blocks_before = other_domain_blocks.load();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  while (backup_stretches.load() == backup_before &&
         other_domain_blocks.load() < blocks_before + 2000 &&
         std::chrono::steady_clock::now() < until)
    sched_yield();
}

const char *const thread_names[] = {"domain 0's main thread", "created thread 1",
                                    "created thread 2", "created thread 3"};

void play(int me) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(kept);
  const intnat n = 700 + me;
  kept = make_witness(n);
  for (int r = 0; r < rounds; ++r) {
    stretch(thread_names[me], &kept, n);
    int road = mix == Mix::mostly_outside ? 2 : (r + me) % 4;
    switch (road) {
    case 0:
      velk_poll(); // a tick's hand-over
      break;
    case 1:
      lib().yield(Val_unit);
      break;
    case 2:
      velk_enter_blocking_section();
      stay_outside();
      velk_leave_blocking_section();
      break;
    default:
      make_witness(800 + me); // an allocation, a safepoint
      break;
    }
  }
  VELK_ROOTS_END();
}

void play_thread(value me) {
  play(Int_val(me));
}

// The interrupt hook of the host's backup thread, which holds the domain lock there.
void (*library_hook)(void) = nullptr;

void hook_with_a_stretch_on_the_backup_thread(void) {
  if (velk_bt_is_self() != 0) {
    stretch("the host's backup thread (in the interrupt hook)", nullptr, 0);
    backup_stretches.fetch_add(1);
  }
  library_hook();
}

// Domain 1: allocates until told to stop, so that its collections take domain 0's lock.
std::atomic<bool> collector_stop{false};

value allocate_until_told(value, value) {
  while (!collector_stop.load()) {
    velk_alloc(64, 0);
    other_domain_blocks.fetch_add(1);
  }
  return Val_unit;
}

enum class With { threads_only, backup_thread, other_domain };

void exclusion_case(With with, Mix m, int threads, int r) {
  mix = m;
  rounds = r;
  if (with == With::backup_thread) {
    library_hook = velk_domain_external_interrupt_hook;
    velk_domain_external_interrupt_hook = hook_with_a_stretch_on_the_backup_thread;
  }
  velk_domain_handle *other = nullptr;
  if (with == With::other_domain)
    other = velk_domain_spawn(closure_of(allocate_until_told));
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d1);
  VELK_LOCAL(d2);
  VELK_LOCAL(d3);
  value *ds[3] = {&d1, &d2, &d3};
  for (int t = 0; t < threads - 1; ++t)
    *ds[t] = spawn(play_thread, Val_int(t + 1));
  step("domain 0's threads take turns, each checking that it runs alone");
  play(0);
  for (int t = 0; t < threads - 1; ++t)
    join(*ds[t]);
  VELK_ROOTS_END();
  if (with == With::other_domain) {
    collector_stop.store(true);
    velk_domain_join(other);
    KIT_CHECK(other_domain_blocks.load() > 0, "the other domain never allocated");
  }
  if (with == With::backup_thread) {
    velk_domain_external_interrupt_hook = library_hook;
    KIT_CHECK(backup_stretches.load() > 0,
              "the backup thread never served an interrupt while every thread was outside "
              "managed code, so its exclusion was not tried");
  }
}

// ---- Wake-ups --------------------------------------------------------------------------------

// A wait whose end is what the case checks: a generous bound, many tick periods.
constexpr std::chrono::milliseconds wake_bound{2000};

constexpr int wake_rounds = 5;
Event waiter_ready[wake_rounds];
Event go[wake_rounds];
std::atomic<bool> waiter_leaving{false};
std::atomic<pid_t> waiter_tid{0};
std::atomic<int> waiter_got_it{0};
std::atomic<long> released_at_ns{0};

long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each round: wait outside until sent, then come back (wait for the domain) and check how long
// the domain took to come once its holder let it go.
void waiter(value) {
  waiter_tid.store(current_tid());
  for (int round = 0; round < wake_rounds; ++round) {
    velk_enter_blocking_section();
    waiter_ready[round].set();
    go[round].wait("the holder to send the waiter back");
    waiter_leaving.store(true);
    velk_leave_blocking_section();
    waiter_leaving.store(false);
    const long late_ms = (now_ns() - released_at_ns.load()) / 1000000;
    stretch("the thread that waited for the domain", nullptr, 0);
    KIT_CHECK(late_ms <= wake_bound.count(),
              "a thread that waited for domain 0 got it " + std::to_string(late_ms) +
                  " ms after its holder let it go (" + point(domain_lock_excludes_and_wakes) + ")");
    waiter_got_it.fetch_add(1);
  }
}

void wait_for_the_waiter(int got_before, const char *holder) {
  repeat_until_within(
      wake_bound + wait_limit() / 2, [got_before] { return waiter_got_it.load() > got_before; },
      [] { sched_yield(); },
      std::string("the waiting thread to get domain 0 once ") + holder +
          " let it go (a release that wakes nobody? " + point(domain_lock_excludes_and_wakes) +
          ")");
}

void wake_up_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(waiter);
  for (int round = 0; round < wake_rounds; ++round) {
    step("the holder waits for the waiter to be outside managed code");
    waiter_ready[round].wait_blocking("the waiter to be outside managed code");
    enter_inside("the holder");
    go[round].set();
    step("the holder keeps domain 0 until the waiter sleeps on it");
    repeat_until([] { return waiter_leaving.load(); }, [] { sched_yield(); },
                 "the waiter to come back");
    wait_until_asleep(waiter_tid.load(), "the waiter to wait for domain 0");
    step("the holder lets domain 0 go, and waits for the waiter to get it");
    const int got_before = waiter_got_it.load();
    leave_inside();
    released_at_ns.store(now_ns());
    velk_enter_blocking_section();
    wait_for_the_waiter(got_before, "its holder");
    velk_leave_blocking_section();
  }
  join(d);
  VELK_ROOTS_END();
}

// ---- Wake-ups when the backup thread held the lock ---------------------------------------------

std::atomic<int> backup_armed{0};
Event backup_holds[wake_rounds];
std::atomic<int> backup_round{0};

// On the backup thread, when armed: holds the domain lock (in the hook) until the waiter sleeps
// on it, then lets go.
void hook_that_holds_until_the_waiter_sleeps(void) {
  int armed = 1;
  if (velk_bt_is_self() != 0 && backup_armed.compare_exchange_strong(armed, 0)) {
    enter_inside("the host's backup thread (in the interrupt hook)");
    backup_holds[backup_round.load()].set();
    repeat_until([] { return waiter_leaving.load(); }, [] { sched_yield(); },
                 "the waiter to come back while the backup thread holds domain 0");
    wait_until_asleep(waiter_tid.load(),
                      "the waiter to wait for the domain lock that the backup thread holds");
    leave_inside();
    released_at_ns.store(now_ns());
  }
  library_hook();
}

void backup_wake_up_case() {
  library_hook = velk_domain_external_interrupt_hook;
  velk_domain_external_interrupt_hook = hook_that_holds_until_the_waiter_sleeps;
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn(waiter);
  for (int round = 0; round < wake_rounds; ++round) {
    step("the main thread waits for the waiter to be outside managed code");
    waiter_ready[round].wait_blocking("the waiter to be outside managed code");
    backup_round.store(round);
    step("every thread outside managed code: the backup thread is asked to serve an interrupt");
    velk_enter_blocking_section();
    const int got_before = waiter_got_it.load();
    backup_armed.store(1);
    // From outside managed code, as the tick thread asks: the backup thread serves it.
    velk_state->requested_external_interrupt.store(1, std::memory_order_release);
    velk_interrupt_self();
    backup_holds[round].wait(
        "the backup thread to serve an interrupt while every thread is outside managed code");
    go[round].set();
    wait_for_the_waiter(got_before, "the backup thread");
    velk_leave_blocking_section();
  }
  join(d);
  VELK_ROOTS_END();
  velk_domain_external_interrupt_hook = library_hook;
}

const char exclusion_checks[] =
    "The domain lock: velk_acquire_domain_lock waits while another thread holds the lock, so "
    "that one thread at a time runs managed code of a domain; the library's master lock takes it "
    "after its own and lets it go before.";

} // namespace

namespace kit {

void add_lock_cases(Cases &cases) {
  const std::vector<std::pair<std::string, std::string>> short_ticks = {{"VELK_TICK_MS", "1"}};
  cases.push_back({"lock.one-thread-at-a-time-under-contention",
                   std::string(exclusion_checks) +
                       " Four threads take turns by ticks, yields, blocking sections and "
                       "allocations.",
                   needs_nothing,
                   true,
                   [] { exclusion_case(With::threads_only, Mix::every_road, 4, 300); },
                   {domain_lock_excludes_and_wakes},
                   false,
                   short_ticks});
  cases.push_back({"lock.one-thread-at-a-time-with-the-backup-thread",
                   std::string(exclusion_checks) +
                       " The backup thread holds the domain lock while it serves an interrupt "
                       "(velk_domain_external_interrupt_hook, velk_bt_is_self() true), and a "
                       "thread that comes back from a blocking section meanwhile waits for it.",
                   needs_backup_thread,
                   true,
                   [] { exclusion_case(With::backup_thread, Mix::mostly_outside, 2, 100); },
                   {domain_lock_excludes_and_wakes},
                   false,
                   short_ticks});
  cases.push_back({"lock.one-thread-at-a-time-while-another-domain-collects",
                   std::string(exclusion_checks) +
                       " A collection holds every domain's lock: domain 0's threads that come "
                       "back from blocking sections while another domain collects wait for it.",
                   needs_domains,
                   true,
                   [] { exclusion_case(With::other_domain, Mix::mostly_outside, 2, 100); },
                   {domain_lock_excludes_and_wakes},
                   false,
                   short_ticks});
  cases.push_back({"lock.a-waiter-gets-the-domain-when-its-holder-lets-go",
                   "The domain lock: velk_release_domain_lock lets a thread that waits for the "
                   "lock in velk_acquire_domain_lock in (the library takes it when its master "
                   "lock comes to a thread, in a blocking section's leave hook).",
                   needs_nothing,
                   true,
                   wake_up_case,
                   {domain_lock_excludes_and_wakes}});
  cases.push_back({"lock.a-waiter-gets-the-domain-when-the-backup-thread-lets-go",
                   "The domain lock and the backup thread: a thread that comes back from a "
                   "blocking section while the backup thread holds the lock (serving an "
                   "interrupt) waits for it, and gets it when the backup thread is done.",
                   needs_backup_thread,
                   true,
                   backup_wake_up_case,
                   {domain_lock_excludes_and_wakes}});
}

} // namespace kit

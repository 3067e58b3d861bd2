// SPDX-License-Identifier: MIT
// The thread events (<velk/events.h>) on the host: each thread's events in their order, each
// delivered on the OS thread it is about, for a created thread, a registered native thread and
// a thread preempted at a tick; a subscription that ends is never called again.
#include <string.h>

#include <velk/events.h>

#include "kit.hpp"

namespace {

using namespace kit;

// The cases run threads and compare what the events library reports about them with an expected
// sequence. The library's entry points are looked up by name, and a logging callback appends each
// event to one vector guarded by a mutex. A case subscribes first, runs its threads, waits until
// the log holds the thread's EXITED, and then judges a copy of that thread's events. The last case
// keeps no log: it counts callbacks that arrive after their subscription has ended. The log is
// never emptied here, so events are picked out by thread id.
struct Observers {
  velk_events_subscribe_fn *subscribe;
  velk_events_unsubscribe_fn *unsubscribe;
  velk_thread_event_name_fn *name;
  velk_thread_event_cause_name_fn *cause_name;
};

// The table is a function-local static, so the lookups run once, on the first call, and a second
// thread calling meanwhile waits for them. A missing symbol is reported by name before its pointer
// is stored.
const Observers &observers() {
  auto find = [](const char *name) {
    void *p = velk_find_library_symbol(name);
    KIT_CHECK(p != nullptr, std::string("the loaded threads library has no ") + name);
    return p;
  };
  static const Observers o = {
      reinterpret_cast<velk_events_subscribe_fn *>(find("velk_events_subscribe")),
      reinterpret_cast<velk_events_unsubscribe_fn *>(find("velk_events_unsubscribe")),
      reinterpret_cast<velk_thread_event_name_fn *>(find("velk_thread_event_name")),
      reinterpret_cast<velk_thread_event_cause_name_fn *>(find("velk_thread_event_cause_name"))};
  return o;
}

// Every event, with the OS thread its callback ran on, while subscribed.
struct Seen {
  velk_thread_event ev;
  pid_t ran_on;
};
std::mutex log_mutex;
// Notified after every append, so a waiter has to look through the log again to see whether its
// own event has come.
std::condition_variable log_changed;
std::vector<Seen> event_log;
uint64_t log_id = 0;

// Runs on whichever OS thread the library reports from. The tid taken here is what
// check_on_its_own_thread later compares with the thread the event names.
void log_event(const velk_thread_event *ev, void *) {
  Seen s{*ev, current_tid()};
  std::lock_guard<std::mutex> lock(log_mutex);
  event_log.push_back(s);
  log_changed.notify_all();
}

void subscribe_log() {
  KIT_CHECK(observers().subscribe(log_event, VELK_EVENTS_ALL, nullptr, &log_id) == 0,
            "velk_events_subscribe refused a callback");
}

// Returns copies in the order they were logged, so the checks can run without the mutex while
// other threads go on logging.
std::vector<Seen> events_of(int64_t id) {
  std::vector<Seen> out;
  std::lock_guard<std::mutex> lock(log_mutex);
  for (const Seen &s : event_log)
    if (s.ev.thread_id == id)
      out.push_back(s);
  return out;
}

bool has_event(int64_t id, velk_thread_event_kind kind, velk_event_cause cause) {
  std::lock_guard<std::mutex> lock(log_mutex);
  for (const Seen &s : event_log)
    if (s.ev.thread_id == id && s.ev.kind == kind && s.ev.cause == cause)
      return true;
  return false;
}

// Waits for thread `id`'s EXITED; called by a thread that runs managed code.
void wait_for_exit(int64_t id, const char *what) {
  // Entered before the log mutex is taken: entering reports a suspension on this same thread, and
  // log_event would then lock a mutex its own thread already holds.
  velk_enter_blocking_section();
  std::unique_lock<std::mutex> lock(log_mutex);
  // The predicate is tested before the first sleep, so an EXITED that is already logged returns at
  // once.
  bool seen = log_changed.wait_for(lock, wait_limit(), [id] {
    for (const Seen &s : event_log)
      if (s.ev.thread_id == id && s.ev.kind == VELK_THREAD_EXITED)
        return true;
    return false;
  });
  // Unlock before leaving the blocking section. Leaving reports ready and resumed through
  // log_event, which needs this mutex, and leaving also waits for the domain, whose holder may be
  // logging.
  lock.unlock();
  velk_leave_blocking_section();
  KIT_CHECK(seen, std::string("no EXITED event of ") + what);
}

// Joins the events with single spaces and adds the cause only when there is one: a ready without a
// cause followed by a suspension at a tick gives "ready suspended:tick".
std::string life_text(const std::vector<Seen> &life) {
  std::string text;
  for (const Seen &s : life) {
    text += text.empty() ? "" : " ";
    text += observers().name(s.ev.kind);
    if (s.ev.cause != VELK_CAUSE_NONE)
      text += std::string(":") + observers().cause_name(s.ev.cause);
  }
  return text;
}

// Every event of `life` is about one OS thread, and its callback ran there.
void check_on_its_own_thread(const std::vector<Seen> &life, const std::string &who) {
  // An empty list would pass the loop below without checking anything, and callers use front()
  // afterwards.
  KIT_CHECK(!life.empty(), "no event of " + who);
  for (const Seen &s : life) {
    KIT_CHECK(s.ev.os_thread_id == life.front().ev.os_thread_id,
              "the events of " + who + " name two OS threads: " + life_text(life));
    KIT_CHECK(s.ran_on == s.ev.os_thread_id,
              "a callback of " + who + "'s " + observers().name(s.ev.kind) +
                  " ran on another OS thread than the one it is about");
  }
}

void created_thread_case() {
  // Subscribing comes before initialize() so that the log catches the main thread's own start,
  // which the expected text opens with.
  subscribe_log();
  initialize();
  const int64_t main_id = id_of(lib().self(Val_unit));
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  d = spawn([](value) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  });
  const int64_t id = id_of(d);
  join(d);
  VELK_ROOTS_END();
  wait_for_exit(id, "the created thread");
  std::vector<Seen> life = events_of(id);
  // The whole text must match. The thread's one blocking section accounts for the middle
  // "suspended:blocking section ready resumed", and nothing may come between or after.
  KIT_CHECK(life_text(life) == "started:created ready resumed suspended:blocking section ready "
                               "resumed suspended:end exited:created",
            "the created thread's events: " + life_text(life));
  check_on_its_own_thread(life, "the created thread");
  // The time check at the end indexes both lists: main[3] is the suspension in the join and
  // main[5] the resumption after it, while life[2] and life[5] are the created thread's two
  // resumptions.
  std::vector<Seen> main = events_of(main_id);
  const std::string main_text = life_text(main);
  // Only the beginning is compared, since rfind from position 0 can match nowhere else; the main
  // thread goes on logging after its join.
  KIT_CHECK(main_text.rfind("started:domain ready resumed suspended:blocking section", 0) == 0,
            "the main thread's events: " + main_text);
  check_on_its_own_thread(main, "the main thread");
  KIT_CHECK(main.front().ev.os_thread_id == current_tid() &&
                life.front().ev.os_thread_id != current_tid(),
            "the events name the wrong OS threads");
  // The created thread ran inside the main thread's join, which it ended.
  KIT_CHECK(main[3].ev.time_ns <= life[2].ev.time_ns && life[5].ev.time_ns <= main[5].ev.time_ns,
            "the created thread's turns are not inside the main thread's join");
}

std::atomic<int64_t> registered_id{-1};

void *register_and_leave(void *) {
  KIT_CHECK(lib().c_register() == 1, "velk_c_thread_register returned 0");
  // Registration leaves the thread in a blocking section, so it must leave that section before it
  // touches managed values, and enter one again before it unregisters. In the expected text this
  // pair gives the second "ready resumed suspended:blocking section".
  velk_leave_blocking_section();
  registered_id = id_of(lib().self(Val_unit));
  velk_enter_blocking_section();
  KIT_CHECK(lib().c_unregister() == 1, "velk_c_thread_unregister returned 0");
  return nullptr;
}

void native_thread_case() {
  subscribe_log();
  join_native_blocking(start_native(register_and_leave));
  wait_for_exit(registered_id.load(), "the registered thread");
  std::vector<Seen> life = events_of(registered_id.load());
  KIT_CHECK(life_text(life) ==
                "started:registered ready resumed suspended:blocking section ready resumed "
                "suspended:blocking section ready resumed suspended:end exited:registered",
            "the registered thread's events: " + life_text(life));
  check_on_its_own_thread(life, "the registered thread");
}

// Two threads that only compute until the first of them has been preempted at a tick.
std::atomic<int64_t> first_id{-1};

// Has no blocking section, so it gives the domain up only in velk_poll. has_event has released the
// log mutex by then, which lets a preemption inside the poll be logged.
void compute_until_preempted(value) {
  while (!has_event(first_id.load(), VELK_THREAD_SUSPENDED, VELK_CAUSE_TICK))
    velk_poll();
}

void tick_case() {
  subscribe_log();
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(a);
  VELK_LOCAL(b);
  a = spawn(compute_until_preempted);
  // Until this store the threads look for a tick suspension of id -1. Requests are logged under -1
  // too, but with another kind, so they do not end the loop.
  first_id = id_of(a);
  // The second thread wants the domain while the first computes, so a tick has someone to hand it
  // to.
  b = spawn(compute_until_preempted);
  join(a);
  join(b);
  VELK_ROOTS_END();
  wait_for_exit(first_id.load(), "the preempted thread");
  std::vector<Seen> life = events_of(first_id.load());
  check_on_its_own_thread(life, "the preempted thread");
  // Searches for the sequence instead of comparing the whole text, because the number and place of
  // preemptions vary from run to run.
  KIT_CHECK(life_text(life).find("suspended:tick ready resumed") != std::string::npos,
            "the preempted thread's events: " + life_text(life));
  // The request the preemption answered came before it, on the tick thread.
  uint64_t preempted_at = 0;
  // Keeps the time of the first tick suspension only; 0 stands for none found yet.
  for (const Seen &s : life)
    if (s.ev.kind == VELK_THREAD_SUSPENDED && s.ev.cause == VELK_CAUSE_TICK && preempted_at == 0)
      preempted_at = s.ev.time_ns;
  bool requested = false;
  // Preemption requests are logged under thread id -1, not under the thread they are meant for.
  for (const Seen &s : events_of(-1))
    if (s.ev.kind == VELK_TICK_PREEMPTION_REQUESTED && s.ev.time_ns <= preempted_at) {
      requested = true;
      KIT_CHECK(s.ran_on == s.ev.os_thread_id && s.ev.os_thread_id != life.front().ev.os_thread_id,
                "a preemption request was not delivered on the tick thread");
    }
  KIT_CHECK(requested, "no preemption request before the preemption");
}

// Callbacks of subscriptions that have ended, freed at once: none may run after the end.
struct Target {
  std::atomic<bool> ended{false};
};
std::atomic<long> calls_after_end{0};
std::atomic<bool> stop_blocking{false};

// A call during a live subscription finds the flag unset and counts nothing.
void count_late_call(const velk_thread_event *, void *data) {
  if (static_cast<Target *>(data)->ended.load())
    calls_after_end.fetch_add(1);
}

// Each round makes the library report a suspension and a resumption, so callbacks keep coming
// while the other thread subscribes and unsubscribes.
void block_until_stopped(value) {
  while (!stop_blocking.load()) {
    velk_enter_blocking_section();
    velk_leave_blocking_section();
  }
}

void *subscribe_and_unsubscribe(void *) {
  // Many short subscriptions let their ends fall at many different points of the worker's reports.
  for (int i = 0; i < 1000; ++i) {
    auto target = new Target;
    uint64_t id = 0;
    KIT_CHECK(observers().subscribe(count_late_call, VELK_EVENTS_ALL, target, &id) == 0 &&
                  observers().unsubscribe(id) == 0,
              "a subscription or its end was refused");
    // Set only once unsubscribe has returned 0, so a callback that runs while the subscription is
    // being ended is not counted as late.
    target->ended = true;
    delete target;
  }
  return nullptr;
}

void unsubscribe_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(worker);
  worker = spawn(block_until_stopped);
  join_native_blocking(start_native(subscribe_and_unsubscribe));
  // Set after the native thread has finished, so that the worker reports through all its rounds,
  // and before the join, which would otherwise wait forever.
  stop_blocking = true;
  join(worker);
  VELK_ROOTS_END();
  KIT_CHECK(calls_after_end.load() == 0, std::to_string(calls_after_end.load()) +
                                             " callbacks ran after their unsubscription returned");
}

} // namespace

namespace kit {

void add_event_cases(Cases &cases) {
  // The flag is false for this case alone, the one that calls initialize() itself after
  // subscribing.
  cases.push_back({"events.a-created-thread-from-its-start-to-its-exit",
                   "Thread events: the host runs a created thread's code, its blocking section "
                   "and its end on that thread's own OS thread, so the library reports each on "
                   "it, in the order started, ready, resumed, suspended, ..., exited.",
                   needs_nothing, false, created_thread_case});
  cases.push_back({"events.a-registered-native-thread-whole",
                   "Thread events: a native thread bound with velk_init_domain_self is reported "
                   "from its registration to its unregistration, each event on its own OS thread.",
                   needs_nothing, true, native_thread_case});
  cases.push_back({"events.a-tick-preemption-after-its-request",
                   "Thread events: the tick thread's request reaches the running thread through "
                   "velk_interrupt_self and the interrupt hook at a safepoint; the request is "
                   "reported on the tick thread, the preemption on the preempted thread.",
                   needs_nothing, true, tick_case});
  cases.push_back({"events.an-ended-subscription-is-never-called-again",
                   "Thread events: subscriptions end while a thread's blocking sections report; "
                   "nothing of the host delays a callback past the end of its subscription.",
                   needs_nothing, true, unsubscribe_case});
}

} // namespace kit

// SPDX-License-Identifier: MIT
// velk_stress: the seeded stress and soak harness of the threads library.
//
//   velk_stress [--seed N] [--seconds S] [--ops N] [--verbose]
//   velk_stress_perturbed [...] [--perturb] [--pairs] [--require-pairs] [--stall-seconds S]
//                         [--tick-ms N]
//
// The main thread (domain 0's own thread) is the driver. It runs epochs: a random run of
// operations (top-level threads made and joined, domains spawned and joined while their threads
// run, native threads registering, collections, forks, its own steps), then a quiescent point
// at which everything it started has been joined and the strict checks run (exact waiter
// census, leak counts back to the baseline), and sometimes a fault-injection round. It ends
// after --seconds or --ops, with a final quiescent point, and prints one line of figures.
// Exit status 0 means every check held; any failed check prints the seed and aborts.
//
// velk_stress_perturbed is the same harness linked with a build of the library that has the
// perturbed scheduler's points (stress_pairs.cpp). --perturb turns the schedule on; --pairs adds
// directed pair rounds after each epoch, records which operations overlapped, prints the pair
// table at the end and turns the witnesses on (mutual exclusion, the domain lock's owner, the
// waiters' count, liveness); --require-pairs fails a run in which a pair never overlapped.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>
#include <vector>

#include "posix_faults.hpp"
#include "stress.hpp"
#include "velk_test.hpp"

// The sanitizers of this toolchain cannot follow a child that starts threads after a
// multi-threaded fork: ThreadSanitizer ends it by design, and AddressSanitizer does not take
// its allocator's locks across fork(), so a new thread of the child can wait for ever for a lock
// that a thread of the parent held.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define STRESS_CHILD_THREADS 0
#else
#define STRESS_CHILD_THREADS 1
#endif

namespace stress {

struct channel *stress_channel = nullptr;
std::mutex domain_descr_mutex;
value domain_descr[max_domains]; // each domain's main descriptor: generational global roots

namespace {

using steady = std::chrono::steady_clock;
steady::time_point started_at;
steady::time_point deadline;
Counts baseline;

constexpr int max_top = 8;     // top-level threads of the driver at once
constexpr int max_spawned = 2; // spawned domains at once
constexpr int max_foreign = 2; // registered native threads at once

void usage() {
  fprintf(stderr, "usage: velk_stress [--seed N] [--seconds S] [--ops N] [--verbose] [--perturb] "
                  "[--pairs] [--require-pairs] [--stall-seconds S] [--tick-ms N]\n");
  exit(2);
}

void parse(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char * {
      if (i + 1 >= argc)
        usage();
      return argv[++i];
    };
    if (a == "--seed")
      options.seed = strtoull(next(), nullptr, 0);
    else if (a == "--seconds")
      options.seconds = strtod(next(), nullptr);
    else if (a == "--ops")
      options.ops = strtoull(next(), nullptr, 0);
    else if (a == "--verbose")
      options.verbose = true;
    else if (a == "--perturb")
      options.perturb = true;
    else if (a == "--pairs")
      options.pairs = true;
    else if (a == "--require-pairs")
      options.require_pairs = options.pairs = true;
    else if (a == "--stall-seconds")
      options.stall_seconds = strtod(next(), nullptr);
    else if (a == "--tick-ms")
      options.tick_msec = static_cast<int>(strtol(next(), nullptr, 10));
    else
      usage();
  }
}

// Waits, without letting go of the master lock (no safepoint), until `pred` holds.
bool spin_until(const std::function<bool()> &pred) {
  auto limit = steady::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (steady::now() > limit)
      return false;
    sched_yield();
  }
  return true;
}

size_t ring_size(int dom) {
  velk_thread_t active = thread_table[dom].active_thread;
  size_t n = 0;
  velk_thread_t th = active;
  do {
    ++n;
    th = th->next;
  } while (th != active);
  return n;
}

// The watchdog: a run that stops making progress fails with a message instead of hanging.
std::mutex watchdog_mutex;
std::condition_variable watchdog_cv;
bool watchdog_stop = false;

void watchdog() {
  uint64_t last = figures.ops.load();
  auto last_change = steady::now();
  std::unique_lock<std::mutex> lock(watchdog_mutex);
  auto stall = std::chrono::duration<double>(options.stall_seconds);
  while (!watchdog_cv.wait_for(lock, std::chrono::seconds(1), [] { return watchdog_stop; })) {
    if (options.pairs)
      check_liveness();
    uint64_t now_ops = figures.ops.load();
    if (now_ops != last) {
      last = now_ops;
      last_change = steady::now();
    } else if (steady::now() - last_change > stall) {
      for (int d = 0; d < max_domains; ++d)
        if (thread_table[d].thread_lock.init)
          fprintf(stderr, "velk_stress: domain %d: %lu waiters\n", d,
                  (unsigned long)st_masterlock_waiters(&thread_table[d].thread_lock));
      STRESS_FAIL("no progress for %g s: a deadlock", options.stall_seconds);
    }
  }
}

// ---- The driver -------------------------------------------------------------------------------

class Driver {
public:
  explicit Driver(uint64_t seed) : rng_(seed) {}
  void run();

private:
  void op();
  void spawn_top();
  void join_top(int i);
  void spawn_domain();
  void join_domain(size_t i);
  void start_foreign();
  void join_foreign();
  void fork_once();
  void quiesce(const char *where);
  void census();
  void fault_round(bool beside_others = false);
  void check_ordinary_creation(const char *where);
  void pair_rounds(int epoch);

  std::mt19937_64 rng_;
  Signature sig_;
  TaskPtr no_kids_[max_kids];
  value slots_[max_top] = {};
  velk__roots_block slot_roots_{};
  TaskPtr tasks_[max_top];
  struct Spawned {
    velk_domain_handle *handle;
    int id;
  };
  std::vector<Spawned> domains_;
  std::vector<std::thread> foreign_;
};

void Driver::run() {
  for (value &v : slots_)
    v = Val_unit;
  slot_roots_ = {velk_state->local_roots, 1, max_top, {slots_}};
  velk_state->local_roots = &slot_roots_;
  sig_.setup(0, new_token());
  {
    std::lock_guard<std::mutex> lock(models[0].mu);
    models[0].live[sig_.id()] = sig_.record();
  }
  check_domain(0, "start");
  int epoch = 0;
  while (!winding_down() || pairs_overtime()) {
    if (options.perturb)
      begin_random_epoch(static_cast<uint64_t>(epoch));
    int n = 10 + (int)(rng_() % 40);
    for (int i = 0; i < n && !winding_down(); ++i) {
      op();
      count_op();
      check_domain(0, "driver step");
      sig_.verify("driver step");
    }
    quiesce("end of an epoch");
    if (options.pairs)
      pair_rounds(epoch);
    if (rng_() % 2 == 0)
      fault_round();
    if (rng_() % 3 == 0)
      census();
    if (options.verbose)
      print_figures(stdout, (std::string("epoch ") + std::to_string(epoch) + ": ").c_str());
    ++epoch;
  }
  quiesce("end of the run");
  census();
  quiesce("end of the run");
  sig_.teardown();
  velk_state->local_roots = slot_roots_.next;
}

void Driver::pair_rounds(int epoch) {
  PairHooks hooks;
  hooks.fault = [this] { fault_round(true); };
  (void)epoch;
  run_pair_rounds(rng_, sig_, hooks, 12);
  for (int k = 0; k < 3; ++k)
    run_slot_reuse_round(rng_);
  run_word_contention_round(rng_);
#if !defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer a child forked while two threads wrote and flushed the channel in a tight
  // loop once never finished (one run in fifty); the other builds run these rounds.
  if (domains_.empty())
    run_fork_round(rng_, sig_);
#endif
  quiesce("after pair rounds");
}

void Driver::op() {
  // With pair tracking on, two more: a signal, and stopping the tick thread.
  static const int weights[] = {20, 12, 6, 5, 6, 3, 4, 15, 5, 3, 2};
  int total = 0;
  for (size_t k = 0; k < (options.pairs ? 11u : 9u); ++k)
    total += weights[k];
  int r = (int)(rng_() % (uint64_t)total), kind = 0;
  while (r >= weights[kind])
    r -= weights[kind++];
  switch (kind) {
  case 0:
    spawn_top();
    break;
  case 1: {
    int start = (int)(rng_() % max_top);
    for (int k = 0; k < max_top; ++k)
      if (tasks_[(start + k) % max_top]) {
        join_top((start + k) % max_top);
        break;
      }
    break;
  }
  case 2:
    if (domains_.size() < max_spawned && !winding_down())
      spawn_domain();
    break;
  case 3:
    if (!domains_.empty())
      join_domain(rng_() % domains_.size());
    break;
  case 4:
    if (foreign_.size() < max_foreign && !winding_down())
      start_foreign();
    break;
  case 5:
    if (!foreign_.empty())
      join_foreign();
    break;
  case 6:
    velk_gc_collect();
    figures.forced_collections.fetch_add(1, std::memory_order_relaxed);
    sig_.verify("collection");
    break;
  case 7: {
    // The driver's own steps; its children are the top-level slots, not the step mix's.
    Step s = pick_step(rng_);
    if (s != Step::spawn_child && s != Step::join_child) {
      run_step(s, rng_, sig_, no_kids_, max_depth);
    }
    break;
  }
  case 8:
    if (domains_.empty())
      fork_once();
    break;
  case 9:
    send_signal(pthread_self());
    sig_.after_handover("signal");
    break;
  case 10:
    run_cleanup();
    break;
  }
}

void Driver::spawn_top() {
  uint64_t seed = rng_();
  if (winding_down())
    return;
  for (int i = 0; i < max_top; ++i)
    if (!tasks_[i]) {
      auto task = std::make_shared<Task>();
      task->seed = seed;
      value descr = spawn_worker(task);
      if (descr != Val_unit) {
        slots_[i] = descr;
        tasks_[i] = task;
      }
      return;
    }
}

void Driver::join_top(int i) {
  join_task(slots_[i], tasks_[i]);
  slots_[i] = Val_unit;
  tasks_[i].reset();
  sig_.after_handover("driver join");
}

void Driver::spawn_domain() {
  uint64_t seed = rng_();
  value clos = velk::closure([seed](value) { return domain_body(seed); });
  velk_domain_handle *h;
  {
    OpScope op(Op::spawn);
    h = velk_domain_spawn(clos);
  }
  domains_.push_back({h, velk_domain_handle_id(h)});
  figures.domains_started.fetch_add(1, std::memory_order_relaxed);
  sig_.verify("domain spawn");
}

void Driver::join_domain(size_t i) {
  Spawned d = domains_[i];
  domains_.erase(domains_.begin() + (long)i);
  // A domain's slot is free again as soon as its thread has ended, before anybody joins it: a
  // later domain of the driver may have it already.
  bool reused = false;
  for (const Spawned &other : domains_)
    reused = reused || other.id == d.id;
  if (!reused) {
    value main_descr = Val_unit;
    velk::Root root(main_descr);
    {
      std::lock_guard<std::mutex> lock(domain_descr_mutex);
      main_descr = domain_descr[d.id];
    }
    if (main_descr != Val_unit && rng_() % 2 == 0) {
      // A thread of another domain joining the domain's own thread is released by its stop.
      OpScope op(Op::join);
      velk_thread_join(main_descr);
      STRESS_CHECK(status_triggered(main_descr), "a stopped domain's thread is marked terminated");
    }
  }
  velk_domain_join(d.handle);
  if (!reused) {
    velk_thread_table &entry = thread_table[d.id];
    STRESS_CHECK(entry.active_thread == nullptr, "stopped domain %d has no active thread", d.id);
    STRESS_CHECK(entry.tick_thread_running == 0 && entry.tick_thread_stop.load() == 0,
                 "stopped domain %d has no tick thread and no stop request left", d.id);
    std::lock_guard<std::mutex> lock(domain_descr_mutex);
    if (domain_descr[d.id] != Val_unit)
      STRESS_CHECK(status_triggered(domain_descr[d.id]),
                   "stopped domain %d's own thread is marked terminated", d.id);
    velk_modify_generational_global_root(&domain_descr[d.id], Val_unit);
  }
  sig_.verify("domain join", nullptr);
}

void Driver::start_foreign() {
  uint64_t seed = rng_();
  foreign_.emplace_back([seed] { foreign_body(seed); });
}

void Driver::join_foreign() {
  std::thread t = std::move(foreign_.front());
  foreign_.erase(foreign_.begin());
  {
    velk::Blocking section; // the native thread needs domain 0 to finish
    t.join();
  }
  sig_.after_handover("native thread joined");
}

// ---- Fork
// ------------------------------------------------------------------------------------------

// A fork child that is still running when its alarm rings is deadlocked: say where.
void child_alarm(int) {
  static const char text[] = "velk_stress: a forked child deadlocked; its stack:\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  void *frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  signal(SIGALRM, SIG_DFL);
  raise(SIGALRM);
}

} // namespace

const char *const fork_refused_text =
    "Failure(\"Unix.fork: cannot fork while several domains are running\")";

int wait_for_child(pid_t pid) {
  int status = 0;
  velk::Blocking section;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void fork_child(Signature &sig, velk__roots_block *head, uint64_t seed, bool threads) {
  // The child has only this thread. Mutexes that another thread of the parent may have held
  // outside the master lock are made anew. A child that deadlocks is ended by the alarm.
  signal(SIGALRM, child_alarm);
  // Before the parent's watchdog, so that the child's stack is printed.
  alarm(static_cast<unsigned>(options.stall_seconds / 2) + 1);
  // An interrupt that the parent's tick thread requested may still be pending: taken at this
  // safepoint, it does not make the runtime start a backup thread at the child's first blocking
  // section (a new thread, which the sanitizers could not follow in a child).
  velk_poll();
  new (&models[0].mu) std::mutex;
  velk_thread_table &entry = thread_table[0];
  velk_thread_t self = static_cast<velk_thread_t>(st_tls_get(velk_thread_key));
  STRESS_CHECK(entry.active_thread == self && self->next == self && self->prev == self,
               "fork child: only the forking thread's record is left");
  st_masterlock *m = masterlock(0);
  pthread_mutex_lock(&m->lock);
  bool busy = m->busy;
  uintnat waiters = st_masterlock_waiters(m);
  pthread_mutex_unlock(&m->lock);
  STRESS_CHECK(busy && waiters == 0, "fork child: the master lock is held, with no waiters");
  STRESS_CHECK(entry.tick_thread_running == 0, "fork child: no tick thread is thought to run");
  sig.verify("fork child", head);
  {
    std::lock_guard<std::mutex> lock(models[0].mu);
    models[0].reset();
    models[0].live[sig.id()] = self;
  }
  check_domain(0, "fork child");
  // The channel's mutex may have been held by a thread that does not exist here.
  velk_channel_write(stress_channel, "child\n", 6);
  velk_channel_flush(stress_channel);
  velk_gc_collect();
  sig.verify("fork child collection", head);
  { velk::Blocking section; }
  velk_thread_yield(Val_unit);
  sig.verify("fork child blocking section", head);
  if (STRESS_CHILD_THREADS && threads) {
    auto task = std::make_shared<Task>();
    task->seed = seed;
    task->depth = max_depth;
    value descr = spawn_worker(task);
    STRESS_CHECK(descr != Val_unit, "fork child: a thread can be made");
    join_task(descr, task);
    STRESS_CHECK(entry.tick_thread_running == 1, "fork child: a fresh tick thread runs");
    check_domain(0, "fork child after a thread");
  }
}

namespace {

void Driver::fork_once() {
  uint64_t seed = rng_();
  if (winding_down())
    return;
  fflush(stdout);
  fflush(stderr);
  pid_t pid;
  {
    OpScope op(Op::fork);
    pid = velk_fork();
  }
  if (pid == 0) {
    fork_child(sig_, nullptr, seed, true);
    _exit(0);
  }
  STRESS_CHECK(pid > 0, "fork: %s", strerror(errno));
  int status = wait_for_child(pid);
  STRESS_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "a forked child checked out (status 0x%x%s)", status,
               WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? ": a deadlock in the child"
                                                                  : "");
  figures.forks.fetch_add(1, std::memory_order_relaxed);
  sig_.after_handover("fork");
}

// ---- Quiescent points --------------------------------------------------------------------------

void Driver::quiesce(const char *where) {
  for (int i = 0; i < max_top; ++i)
    if (tasks_[i])
      join_top(i);
  while (!domains_.empty())
    join_domain(0);
  while (!foreign_.empty())
    join_foreign();
  // Everything the driver started has ended: domain 0 holds the driver alone.
  check_domain(0, where);
  {
    std::lock_guard<std::mutex> lock(models[0].mu);
    STRESS_CHECK(models[0].live.size() == 1 && models[0].ending.empty() &&
                     models[0].creating == 0 && models[0].registering == 0,
                 "%s: the model of domain 0 holds the driver alone", where);
  }
  STRESS_CHECK(ring_size(0) == 1, "%s: domain 0's ring holds the driver alone", where);
  STRESS_CHECK(st_masterlock_waiters(masterlock(0)) == 0, "%s: nobody waits for domain 0", where);
  for (int d = 1; d < max_domains; ++d)
    STRESS_CHECK(thread_table[d].active_thread == nullptr, "%s: domain %d is empty", where, d);
  // A tick thread started last frees its argument record once it runs.
  wait_for_tick_thread(0, where);
  Counts c = Counts::now();
  STRESS_CHECK(c.stacks == baseline.stacks && c.signal_stacks == baseline.signal_stacks &&
                   c.memprof_threads == baseline.memprof_threads,
               "%s: no stack, signal stack or profiler state is left over: %s (baseline %s)", where,
               c.str().c_str(), baseline.str().c_str());
  // The descriptors of ended threads are garbage now: their events go with them.
  velk_gc_collect();
  c = Counts::now();
  STRESS_CHECK(c == baseline, "%s: no record or event is left over: %s (baseline %s)", where,
               c.str().c_str(), baseline.str().c_str());
  sig_.verify(where);
  figures.quiescent_points.fetch_add(1, std::memory_order_relaxed);
}

// Exactly the threads that wait for the master lock are counted in `waiters`.
void Driver::census() {
  int parkers = (int)(rng_() % 4), quick = 1 + (int)(rng_() % 5);
  auto gate = std::make_shared<velk::test::Event>();
  auto parked = std::make_shared<velk::test::Counter>();
  value descrs[8] = {};
  for (value &v : descrs)
    v = Val_unit;
  TaskPtr tasks[8];
  velk__roots_block block{velk_state->local_roots, 1, 8, {descrs}};
  velk_state->local_roots = &block;
  Counts before = Counts::now();
  auto make = [&](int i, bool park) {
    auto task = std::make_shared<Task>();
    DomainModel &m = models[0];
    {
      std::lock_guard<std::mutex> lock(m.mu);
      m.creating++;
    }
    value clos = velk::closure([task, park, gate, parked](value) {
      parked->add();
      if (park) {
        // Without pending actions: a tick served on the way in would make this thread yield and
        // be counted as waiting for the master lock after it has counted itself parked.
        velk_enter_blocking_section_no_pending();
        gate->wait(std::chrono::seconds(60));
        velk_leave_blocking_section();
      }
      check_domain(0, "census thread");
      {
        std::lock_guard<std::mutex> lock(models[0].mu);
        models[0].live.erase(task->id);
        models[0].ending.insert(task->id);
      }
      task->ended.store(true, std::memory_order_release);
      return Val_unit;
    });
    descrs[i] = velk_thread_new(clos);
    note_created(descrs[i]);
    {
      std::lock_guard<std::mutex> lock(m.mu);
      m.creating--;
    }
    task->id = Long_val(Field(descrs[i], 0));
    tasks[i] = task;
    figures.threads_created.fetch_add(1, std::memory_order_relaxed);
  };
  for (int i = 0; i < parkers; ++i)
    make(i, true);
  STRESS_CHECK(parked->wait_blocking_for_at_least(parkers, std::chrono::seconds(60)),
               "census: %d threads park in blocking sections", parkers);
  // Every parker is inside its blocking section: none waits for the lock.
  STRESS_CHECK(st_masterlock_waiters(masterlock(0)) == 0,
               "census: threads in blocking sections are not waiters (%lu)",
               (unsigned long)st_masterlock_waiters(masterlock(0)));
  STRESS_CHECK(ring_size(0) == 1 + (size_t)parkers, "census: the ring holds the parkers");
  for (int i = parkers; i < parkers + quick; ++i)
    make(i, false);
  // A creation allocates, and an allocation may take a tick's hand-over: a new thread that got
  // the lock that way has run to its end by now. Every other one waits for the master lock as
  // soon as its OS thread runs.
  int waiting = 0;
  for (int i = parkers; i < parkers + quick; ++i)
    if (!tasks[i]->ended.load(std::memory_order_acquire))
      ++waiting;
  STRESS_CHECK(spin_until([&] { return st_masterlock_waiters(masterlock(0)) >= (uintnat)waiting; }),
               "census: %d new threads wait for the master lock (%lu do)", waiting,
               (unsigned long)st_masterlock_waiters(masterlock(0)));
  uintnat w = st_masterlock_waiters(masterlock(0));
  STRESS_CHECK(w == (uintnat)waiting, "census: waiters is %lu with %d threads waiting",
               (unsigned long)w, waiting);
  STRESS_CHECK(ring_size(0) == 1 + (size_t)(parkers + waiting), "census: the ring holds them all");
  for (int i = parkers; i < parkers + quick; ++i)
    if (!tasks[i]->ended.load(std::memory_order_acquire))
      STRESS_CHECK(Is_block(Field(descrs[i], 1)) && Tag_val(Field(descrs[i], 1)) == Closure_tag,
                   "census: a thread that has not started still has its closure");
  Counts c = Counts::now();
  STRESS_CHECK(c.stacks == before.stacks + parkers + waiting &&
                   c.memprof_threads == before.memprof_threads + parkers + waiting &&
                   c.signal_stacks == before.signal_stacks + parkers,
               "census: a stack and profiler state per record, a signal stack per started "
               "thread: %s (before %s, %d parked, %d new)",
               c.str().c_str(), before.str().c_str(), parkers, waiting);
  check_domain(0, "census");
  // Released parkers leave their blocking sections and wait too.
  gate->set();
  STRESS_CHECK(spin_until([&] {
                 return st_masterlock_waiters(masterlock(0)) >= (uintnat)(parkers + waiting);
               }),
               "census: released threads wait for the master lock");
  w = st_masterlock_waiters(masterlock(0));
  STRESS_CHECK(w == (uintnat)(parkers + waiting), "census: waiters is %lu with %d threads waiting",
               (unsigned long)w, parkers + waiting);
  for (int i = 0; i < parkers + quick; ++i) {
    join_task(descrs[i], tasks[i]);
    descrs[i] = Val_unit;
  }
  STRESS_CHECK(st_masterlock_waiters(masterlock(0)) == 0 && ring_size(0) == 1,
               "census: all joined, nobody waits");
  c = Counts::now();
  STRESS_CHECK(c.stacks == before.stacks && c.memprof_threads == before.memprof_threads &&
                   c.signal_stacks == before.signal_stacks,
               "census: every ended thread's stack, profiler state and signal stack is freed");
  velk_state->local_roots = block.next;
  figures.censuses.fetch_add(1, std::memory_order_relaxed);
  sig_.verify("census");
}

// ---- Faults ------------------------------------------------------------------------------------

std::string sys_error_text(const char *op, int err) {
  char buf[256];
  snprintf(buf, sizeof buf, "Sys_error(\"%s: %s\")", op, strerror(err));
  return buf;
}

// A new thread is made and joined: the ordinary call after a fault works.
void Driver::check_ordinary_creation(const char *where) {
  auto task = std::make_shared<Task>();
  task->seed = rng_();
  task->depth = max_depth;
  value descr = spawn_worker(task);
  STRESS_CHECK(descr != Val_unit, "%s: an ordinary creation works", where);
  join_task(descr, task);
  check_domain(0, where);
}

// `beside_others`: in a pair round, another domain works meanwhile (nothing that allocates or ends
// threads): a tick thread started there may free its argument record during the round, so the
// native blocks may be fewer afterwards, never more.
void Driver::fault_round(bool beside_others) {
  OpScope op(Op::fault);
  using velk::test::arm_posix_failure;
  using velk::test::posix_failures_hit;
  using velk::test::PosixCall;
  // Only the driver runs now; make sure domain 0's tick thread runs, so that a creation's first
  // fallible call is its record's.
  if (thread_table[0].tick_thread_running == 0)
    check_ordinary_creation("before a fault");
  wait_for_tick_thread(0, "before a fault");
  velk_gc_collect();
  Counts before = Counts::now();
  size_t ring_before = ring_size(0);
  int row = (int)(rng_() % 8);
  std::string expected, got;
  const char *name = "";
  auto attempt_create = [&](const std::function<void()> &arm) {
    value clos = velk::closure([](value) { return Val_unit; });
    velk::Root root(clos);
    got = velk::test::raised_text([&] {
      arm();
      velk_thread_new(clos);
    });
  };
  switch (row) {
  case 0: {
    name = "record allocation";
    unsigned h = velk_fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC);
    attempt_create([] { velk_fault_arm(VELK_FAULT_STAT_ALLOC_NOEXC, 0, 1); });
    STRESS_CHECK(velk_fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC) == h + 1, "%s: the fault hit", name);
    expected = "Out_of_memory";
    break;
  }
  case 1: {
    name = "stack allocation";
    unsigned h = velk_fault_hits(VELK_FAULT_ALLOC_MAIN_STACK);
    attempt_create([] { velk_fault_arm(VELK_FAULT_ALLOC_MAIN_STACK, 0, 1); });
    STRESS_CHECK(velk_fault_hits(VELK_FAULT_ALLOC_MAIN_STACK) == h + 1, "%s: the fault hit", name);
    expected = "Out_of_memory";
    break;
  }
  case 2: {
    name = "profiler state";
    unsigned h = velk_fault_hits(VELK_FAULT_MEMPROF_NEW_THREAD);
    attempt_create([] { velk_fault_arm(VELK_FAULT_MEMPROF_NEW_THREAD, 0, 1); });
    STRESS_CHECK(velk_fault_hits(VELK_FAULT_MEMPROF_NEW_THREAD) == h + 1, "%s: the fault hit",
                 name);
    expected = "Out_of_memory";
    break;
  }
  case 3:
  case 4:
  case 5: {
    static const PosixCall calls[] = {PosixCall::pthread_mutex_init, PosixCall::pthread_cond_init,
                                      PosixCall::pthread_create};
    static const char *names[] = {"event mutex", "event condition", "OS thread"};
    PosixCall call = calls[row - 3];
    name = names[row - 3];
    unsigned h = posix_failures_hit(call);
    attempt_create([call] { arm_posix_failure(call, EAGAIN); });
    velk::test::disarm_posix_failures();
    STRESS_CHECK(posix_failures_hit(call) == h + 1, "%s: the fault hit", name);
    expected = sys_error_text("Thread.create", EAGAIN);
    break;
  }
  case 6: {
    name = "tick thread";
    run_cleanup();
    STRESS_CHECK(thread_table[0].tick_thread_running == 0, "cleanup stops the tick thread");
    unsigned h = posix_failures_hit(PosixCall::pthread_create);
    attempt_create([] { arm_posix_failure(PosixCall::pthread_create, EAGAIN); });
    velk::test::disarm_posix_failures();
    STRESS_CHECK(posix_failures_hit(PosixCall::pthread_create) == h + 1, "%s: the fault hit", name);
    STRESS_CHECK(thread_table[0].tick_thread_running == 0, "%s: no tick thread runs", name);
    expected = sys_error_text("Thread.create", EAGAIN);
    break;
  }
  case 7: {
    name = "native registration";
    unsigned h = velk_fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC);
    int result = -1;
    {
      velk::Blocking section;
      std::thread t([&result] {
        velk_fault_arm(VELK_FAULT_STAT_ALLOC_NOEXC, 0, 1);
        result = velk_c_thread_register();
        velk_fault_disarm_all();
        if (result == 0 && st_tls_get(velk_thread_key) != nullptr)
          result = -2;
      });
      t.join();
    }
    STRESS_CHECK(velk_fault_hits(VELK_FAULT_STAT_ALLOC_NOEXC) == h + 1, "%s: the fault hit", name);
    STRESS_CHECK(result == 0,
                 "%s: a registration without memory returns 0 and leaves no record "
                 "(%d)",
                 name, result);
    expected = got = "";
    break;
  }
  }
  velk_fault_disarm_all();
  velk::test::disarm_posix_failures();
  STRESS_CHECK(got == expected, "fault (%s): raised \"%s\", expected \"%s\"", name, got.c_str(),
               expected.c_str());
  STRESS_CHECK(ring_size(0) == ring_before, "fault (%s): nothing was linked", name);
  check_domain(0, "after a fault");
  velk_gc_collect();
  Counts after = Counts::now();
  Counts compared = after;
  if (beside_others && after.stat_blocks < before.stat_blocks)
    compared.stat_blocks = before.stat_blocks;
  STRESS_CHECK(compared == before, "fault (%s): nothing leaked: %s (before %s)", name,
               after.str().c_str(), before.str().c_str());
  figures.faults.fetch_add(1, std::memory_order_relaxed);
  check_ordinary_creation("after a fault");
  sig_.verify("after a fault");
}

} // namespace

bool winding_down() {
  return figures.ops.load(std::memory_order_relaxed) >= options.ops || steady::now() >= deadline;
}

bool pairs_overtime() {
  return options.require_pairs && !pairs_complete() &&
         steady::now() < started_at + 3 * (deadline - started_at);
}

} // namespace stress

int main(int argc, char **argv) {
  using namespace stress;
  parse(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("velk_stress: seed %llu, %g s, %s ops\n", (unsigned long long)options.seed,
         options.seconds,
         options.ops == UINT64_MAX ? "unbounded" : std::to_string(options.ops).c_str());
  velk_runtime_config config{};
  config.max_domains = max_domains;
  config.heap_wsize = 1 << 17; // small, so that allocation bursts collect often
  if (options.tick_msec != 50)
    setenv("VELK_TICK_MS", std::to_string(options.tick_msec).c_str(), 1);
  velk_runtime_init(&config);
  install_scan_check();
  velk_thread_initialize(Val_unit);
  pairs_init();
  for (value &v : domain_descr) {
    v = Val_unit;
    velk_register_generational_global_root(&v);
  }
  stress_channel = velk_open_channel(open("/dev/null", O_WRONLY));
  baseline = Counts::now();
  started_at = steady::now();
  deadline = started_at + std::chrono::microseconds((int64_t)(options.seconds * 1e6));
  std::thread dog(watchdog);
  value r = velk_callback_exn(velk::closure([](value) {
                                Driver(options.seed).run();
                                return Val_unit;
                              }),
                              Val_unit);
  if (Is_exception_result(r))
    STRESS_FAIL("the driver raised %s", velk::exception_text(Extract_exception(r)).c_str());
  {
    std::lock_guard<std::mutex> lock(watchdog_mutex);
    watchdog_stop = true;
  }
  watchdog_cv.notify_all();
  {
    velk::Blocking section;
    dog.join();
  }
  velk_close_channel(stress_channel);
  velk_gc_collect();
  Counts end = Counts::now();
  STRESS_CHECK(end.stacks == baseline.stacks && end.signal_stacks == baseline.signal_stacks &&
                   end.memprof_threads == baseline.memprof_threads,
               "end: live counts back to the baseline: %s (baseline %s)", end.str().c_str(),
               baseline.str().c_str());
  if (options.pairs) {
    check_run_statistics();
    bool complete = print_pair_table(stdout);
    if (options.require_pairs && !complete)
      STRESS_FAIL("a pair of operations never overlapped: a failure of the harness, not a pass");
  }
  double ran = std::chrono::duration<double>(steady::now() - started_at).count();
  char prefix[160];
  snprintf(prefix, sizeof prefix, "velk_stress: PASSED seed=%llu seconds=%.1f ",
           (unsigned long long)options.seed, ran);
  print_figures(stdout, prefix);
  printf("velk_stress: result: every check held; nothing lost; live counts back to the baseline "
         "(%s)\n",
         end.str().c_str());
  return 0;
}

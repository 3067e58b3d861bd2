// SPDX-License-Identifier: MIT
// The seeded stress harness: shared declarations.
//
// One program (velk_stress) drives a random but seeded mix of what real programs do to the
// threads library -- threads created from the main thread and from other threads, joins,
// yields, short and long blocking sections, allocation bursts with forced collections,
// CPU-bound stretches that the tick preempts, nested thread trees, domains spawned and stopped
// while their threads run, native threads registering and unregistering, uncaught-exception
// reports, renames, forks and injected failures -- and checks after each step what the library
// promises (stress_check.cpp). The operation choice comes from std::mt19937_64 seeded by
// --seed: the main thread's sequence, and each thread's own script, derive from it. Thread
// interleavings are the machine's, so a failing seed reproduces the same work, not the same
// schedule.
#ifndef VELK_STRESS_HPP
#define VELK_STRESS_HPP

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <velk/cxx.hpp>
#include <velk/runtime.h>
#include <velk/testing.h>

#include "internal.h"

namespace stress {

constexpr int max_domains = 16;
constexpr int max_kids = 3;    // children a worker keeps at once
constexpr int max_depth = 3;   // depth of a thread tree below a top-level worker
constexpr int domain_cap = 24; // records a domain may hold before creations are skipped

// ---- Options, figures, failure --------------------------------------------------------------

struct Options {
  uint64_t seed = 1;
  double seconds = 5;
  uint64_t ops = UINT64_MAX;
  bool verbose = false;
  bool perturb = false;       // the perturbed scheduler on (stress_pairs.cpp)
  bool pairs = false;         // directed pair rounds, overlaps recorded, the witnesses
  bool require_pairs = false; // a pair that never overlapped fails the run
  double stall_seconds = 120; // no progress for this long fails the run
  int tick_msec = 50;         // the library's tick period (VELK_TICK_MS when not 50)
};
extern Options options;

// How much slower than the default build this one runs: liveness bounds are multiplied by it.
#if defined(__SANITIZE_THREAD__)
constexpr int slowness = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int slowness = 2;
#else
constexpr int slowness = 1;
#endif

// The figures printed at the end (and on failure).
struct Figures {
  std::atomic<uint64_t> ops{0};             // every step of every thread and of the driver
  std::atomic<uint64_t> threads_created{0}; // velk_thread_new that returned a descriptor
  std::atomic<uint64_t> threads_joined{0};  // joins that returned
  std::atomic<uint64_t> threads_ended{0};   // closures of created threads that finished
  std::atomic<uint64_t> domains_started{0};
  std::atomic<uint64_t> foreign_registrations{0};
  std::atomic<uint64_t> forced_collections{0};
  std::atomic<uint64_t> handovers_checked{0}; // state verified after another thread ran
  std::atomic<uint64_t> preemptions{0};       // CPU stretches ended by another thread taking over
  std::atomic<uint64_t> yields{0};
  std::atomic<uint64_t> blocking_sections{0};
  std::atomic<uint64_t> reports{0};
  std::atomic<uint64_t> renames{0};
  std::atomic<uint64_t> forks{0};
  std::atomic<uint64_t> faults{0};
  std::atomic<uint64_t> censuses{0};
  std::atomic<uint64_t> ring_checks{0};
  std::atomic<uint64_t> scans_checked{0}; // root scans of a domain checked from the collector
  std::atomic<uint64_t> values_checked{0};
  std::atomic<uint64_t> quiescent_points{0};
};
extern Figures figures;

// Prints the seed, the failed condition and the figures so far, then aborts.
[[noreturn]] void fail(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define STRESS_FAIL(...) ::stress::fail(__FILE__, __LINE__, __VA_ARGS__)
#define STRESS_CHECK(cond, ...)                                                                    \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      ::stress::fail(__FILE__, __LINE__, "check failed: " #cond " -- " __VA_ARGS__);               \
  } while (0)

void print_figures(FILE *out, const char *prefix);

// True once the run should wind down (time or operation budget spent, or --seconds over).
bool winding_down();
// True while a run that requires every pair to overlap goes on past --seconds to see them all
// (on a loaded machine), until a hard limit of three times as long.
bool pairs_overtime();
// Counts one step.
inline void count_op() {
  figures.ops.fetch_add(1, std::memory_order_relaxed);
}

// ---- Operations, their overlaps, the perturbed scheduler and the witnesses (stress_pairs.cpp) --

class Signature;

// The operations of the harness that may run at once across threads and domains. Each marks
// its begin and end (OpScope); the tick thread's request, a thread's end, a domain's stop and a
// collection are marked by the points they pass.
enum class Op {
  create,
  join,
  yield,
  blocking,
  preempt, // a CPU-bound stretch that the tick must preempt
  tick,    // the tick thread's interrupt request
  collect,
  end, // a thread's end
  spawn,
  stop, // a domain's stop
  reg,
  unreg,
  signal, // from its sending to its managed handler's end
  fork,
  cleanup,
  report, // the uncaught-exception report or a rename
  fault,  // a round of injected faults
  count
};
constexpr int op_count = static_cast<int>(Op::count);
const char *op_name(Op op);
// Marks an operation of the calling thread (while pair tracking is on).
void op_begin(Op op);
void op_end(Op op);
class OpScope {
public:
  explicit OpScope(Op op) : op_(op) { op_begin(op); }
  ~OpScope() { op_end(op_); }
  OpScope(const OpScope &) = delete;
  OpScope &operator=(const OpScope &) = delete;

private:
  Op op_;
};

// Sets up what --perturb and --pairs ask for; the driver's thread, holding domain 0, before it
// runs. Needs the perturbed build for --pairs (its witnesses watch the library's points).
void pairs_init();
// Prints the pair table; true when every pair that can overlap did.
bool print_pair_table(FILE *out);
// Every pair has overlapped, and the slot-reuse round has met its window.
bool pairs_complete();
// Prints where each thread is (operations in progress, lock waits) and the scheduler's report.
void print_threads(FILE *out);
// The watchdog's checks of liveness, once a second: waits for a lock beyond a generous bound,
// a master lock left free while threads wait for it.
void check_liveness();
// At the end of the run: the statistics the witnesses keep (how long stopping a tick thread
// takes).
void check_run_statistics();
// Begins a random epoch of the scheduler (its hot points among all points).
void begin_random_epoch(uint64_t epoch);
// Checks, in a thread that runs managed code, that it alone runs its domain and holds its lock.
void check_occupant(int dom, const char *where);
// The number of master-lock hand-overs the calling thread has made by yielding.
uint64_t own_handovers();
// With the witnesses on, waits (in a blocking section) until the tick thread of domain `dom`, if
// it runs, has begun its loop, and so freed its argument record. Its caller holds the domain.
void wait_for_tick_thread(int dom, const char *where);
// velk_thread_cleanup on the calling thread's domain, noted in its model.
void run_cleanup();
// Sends SIGUSR1 to `target` and waits (polling safepoints) until its managed handler has run.
void send_signal(pthread_t target);

// The driver's part in the pair rounds (stress_main.cpp calls them; they call back through
// `fault` and `fork_child`).
struct PairHooks {
  std::function<void()> fault; // one fault round, on the driver
};
void run_pair_rounds(std::mt19937_64 &rng, Signature &driver_sig, const PairHooks &hooks,
                     int rounds);
// A collection while a domain stops and a higher-id domain reuses its slot.
void run_slot_reuse_round(std::mt19937_64 &rng);
// Collections while an idle domain's backup thread serves its tick and its threads come back:
// several threads wait for one domain word.
void run_word_contention_round(std::mt19937_64 &rng);
// Forks of the driver while threads of domain 0 hold the channel's mutex across blocking sections.
void run_fork_round(std::mt19937_64 &rng, Signature &driver_sig);

// ---- The model of what each domain's ring must hold ------------------------------------------

// Updated by the threads of the domain while they hold its master lock (and the model's own
// mutex, so that the collector-side checks and the driver can read it too).
struct DomainModel {
  std::mutex mu;
  std::unordered_map<intnat, velk_thread_t> live; // thread id -> its record: must be in the ring
  std::unordered_set<intnat> ending;              // ids that may still be in the ring (ending)
  int creating = 0;    // velk_thread_new calls in progress: their record may be in the ring
  int registering = 0; // native registrations in progress (domain 0)
  intnat last_id = -1; // the largest id seen in the domain
  // velk_thread_cleanup stopped the tick thread, and no creation or registration has been seen
  // to start a new one since.
  bool tick_stopped = false;
  void reset() {
    live.clear();
    ending.clear();
    creating = registering = 0;
    tick_stopped = false;
  }
};
extern DomainModel models[max_domains];

// Checks the ring of domain `dom`, which the caller's thread runs (holds its master lock):
// both directions, every record of the domain, the caller's record active, every live thread
// present and nothing unknown beyond the creations and registrations in progress, waiters
// bounded by the ring, the tick thread running when the ring has more than one record.
void check_domain(int dom, const char *where);

// Finds the record whose descriptor is `descr` in the ring of the caller's domain, or null.
velk_thread_t find_record(value descr);
// Records the thread of descriptor `descr` (made by the caller) as live in the caller's domain.
void note_created(value descr);
// Checks a descriptor: a live block of three fields, tag 0, id a tagged integer, a status block.
void check_descriptor(value descr, const char *where);
// Whether the termination event of a descriptor has been triggered (read under its mutex).
bool status_triggered(value descr);
// A value the harness holds: an immediate or a block of the current heap.
void check_value(value v, const char *where);

// The collector-side check, chained behind the library's root-scanning hook.
void install_scan_check();

// Runs `f` (which calls velk_thread_uncaught_exception) with stderr captured; returns the text.
std::string capture_stderr(const std::function<void()> &f);

// velk_live_counts as a comparable value.
struct Counts {
  intnat stat_blocks, stacks, signal_stacks, memprof_threads;
  static Counts now();
  std::string str() const;
  bool operator==(const Counts &o) const = default;
};

// ---- Threads of the harness --------------------------------------------------------------------

// What a thread keeps of its own: values on its managed stack, in its register area, in its
// local roots, and the depth of its handler and callback chains. After every blocking section,
// yield, preemption and hand-over it checks that it finds exactly these again.
class Signature {
public:
  // Sets the state up on the calling thread (holding its domain's master lock).
  void setup(int dom, uint64_t token);
  // Checks the state. `head` is the innermost local-roots block the caller has live (null: the
  // signature's own block).
  void verify(const char *where, velk__roots_block *head = nullptr);
  // Undoes the stack pushes and the root block (LIFO with everything pushed after setup).
  void teardown();
  // Verifies, counting a hand-over if another thread ran since this one last checked.
  void after_handover(const char *where);

  value kid(int i) const { return vals_[2 + i]; }
  value &kid_slot(int i) { return vals_[2 + i]; }
  int domain() const { return dom_; }
  intnat id() const { return id_; }
  uint64_t token() const { return token_; }
  velk_thread_t record() const { return record_; }

private:
  int dom_ = -1;
  uint64_t token_ = 0;
  intnat id_ = -1;
  velk_thread_t record_ = nullptr;
  uintnat stack_depth_ = 0, handler_depth_ = 0, callback_depth_ = 0;
  value vals_[2 + max_kids] = {}; // own block, own string, children's descriptors
  velk__roots_block roots_{};
};

// The last thread that checked its state in each domain: a change tells a hand-over happened.
extern std::atomic<uint64_t> last_runner[max_domains];

// A unique token per harness thread (for its distinctive values).
uint64_t new_token();

// A created thread as its creator sees it.
struct Task {
  uint64_t seed = 0;
  int depth = 0;
  std::atomic<bool> ended{false}; // its closure is done (the record goes with the same lock hold)
  intnat id = -1;
  // Run instead of the random script when set (pair rounds), with the thread's signature.
  std::function<void(Signature &)> body;
};
using TaskPtr = std::shared_ptr<Task>;

// Creates a worker thread in the caller's domain running a script drawn from `seed`. Returns
// the descriptor, or the unit value when the creation was refused (no room or a failure).
value spawn_worker(const TaskPtr &task);
// Joins a created thread: checks that an ended thread's status is already triggered, joins,
// checks it is triggered and that the thread left the ring, forgets it.
void join_task(value descr, const TaskPtr &task);

// The step mix shared by workers, domain main threads and registered native threads.
enum class Step {
  yield,
  short_blocking,
  long_blocking,
  alloc_burst,
  cpu_stretch,
  spawn_child,
  join_child,
  report,
  rename,
  count
};
// Runs one step on the calling thread. `kids` and `kid_tasks` are the caller's children.
void run_step(Step step, std::mt19937_64 &rng, Signature &sig, TaskPtr (&kid_tasks)[max_kids],
              int depth);
Step pick_step(std::mt19937_64 &rng);

// Body of a spawned domain (closure applied to its seed as a tagged integer).
value domain_body(uint64_t seed);
// Body of a spawned domain that runs `body` instead of random steps (pair rounds).
value domain_actor_body(const std::function<void(Signature &)> &body);
// Body of a native thread that registers, works and unregisters (rounds of it).
void foreign_body(uint64_t seed);

// A channel on /dev/null that threads write to (its mutex must survive forks).
extern struct channel *stress_channel;

// Ids: the largest id returned so far (read before a call that makes one), and the check of an
// id a thread got by registering.
intnat id_floor();
intnat note_registered_id(intnat floor, const char *what);

// The checks of a forked child, run by the thread that forked (then it exits). `threads`: the
// child makes a thread of its own (not under the sanitizers, nor when other threads of the
// parent may have held the harness's own mutexes).
void fork_child(Signature &sig, velk__roots_block *head, uint64_t seed, bool threads);
// The parent's side: waits for the child inside a blocking section; its wait status.
int wait_for_child(pid_t pid);
// The text a fork refused for running domains raises.
extern const char *const fork_refused_text;
// Steps a pair round's actors run directly.
void run_report(Signature &sig);
void run_rename(Signature &sig);
void cpu_stretch(Signature &sig);
void mark_ending(int dom, intnat id);

// Domain 0's master lock.
inline st_masterlock *masterlock(int dom) {
  return &thread_table[dom].thread_lock;
}

} // namespace stress

#endif

// SPDX-License-Identifier: MIT
// What the cases share: the library's entry points, the contract's points, steps, checks,
// events, threads, witnesses and checked collections, the safepoint collector, the capture of
// stderr and the look at the process's OS threads.
//
// The process-wide state here (the host's description, the library's entry points, the wait
// limit, the steps board) is written once by start_case_process, on the case's first thread
// before any other exists, and only read afterwards. The witnesses' bookkeeping is under
// witness_mutex, but for the finalization counts, which are atomics (a finalizer runs on
// whatever thread collects); the spare control sentinel belongs to the master-lock holder. The
// safepoint collector's hand-shake is under its own mutex.
#include "kit.hpp"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>

namespace kit {

namespace {

velk_host_info the_host;
Library the_library;
bool initialized = false;
bool stressed = false;
std::chrono::milliseconds the_wait_limit{20000};
// Where a failure is told: stderr, or while a StderrCapture takes stderr, what stderr was.
std::atomic<int> failure_fd{2};
StepBoard *board = nullptr;

const char *const point_text[point_count + 1] = {
    "",
    "a raise's exception stays alive and current while any C++ exception object of the raise "
    "exists, copies included",
    "velk_callback_exn keeps its closure and argument alive and current until it returns",
    "an allocation keeps its arguments alive and current across itself",
    "no signal handler, nor any other managed code, runs inside an allocation",
    "other threads may run and collect inside any safepoint: nothing of the heap is kept "
    "unrooted or cached across one, and an allocation runs its safepoint before its bookkeeping",
    "each domain state's backtrace_last_exn is a generational global root",
    "an OS thread the host did not create works once velk_init_domain_self has bound it, with no "
    "start-up call of the host's own",
    "a forked child takes back, once, what the threads it lost had saved, the domain's own stack "
    "and profiler state included, and velk_free_signal_stack turns off the caller's alternate "
    "stack only when it is that one",
    "a custom block's finalize runs exactly once, after the block is dead, on whatever thread "
    "collects",
    "every block's address has its two low bits clear",
    "the domain lock has one holder at a time (the library's threads, the host's backup thread "
    "and its collections alike), and its release lets a waiter in promptly",
};

void *library_symbol(const char *name) {
  void *p = velk_find_library_symbol(name);
  if (p == nullptr)
    KIT_FAIL(std::string("the loaded threads library has no ") + name +
             " (velk_find_library_symbol)");
  return p;
}

velk_primitive primitive(const char *name) {
  return reinterpret_cast<velk_primitive>(library_symbol(name));
}

// The code of every closure thread_closure makes: field 0 is the body's address as a tagged
// integer, field 1 its argument. Both are read before the body runs and self is not used
// afterwards, so self needs no root here.
value call_body(value self, value arg) {
  auto body = reinterpret_cast<void (*)(value)>(Long_val(Closure_env_val(self, 0)));
  (void)arg;
  body(Closure_env_val(self, 1));
  return Val_unit;
}

std::string witness_text(intnat n) {
  return "witness " + std::to_string(n);
}

// ---- Sentinels -------------------------------------------------------------------------------

// Each sentinel has a slot, which its payload holds and its finalizer counts in.
constexpr int max_sentinels = 1 << 16;
std::atomic<int> finalized_times[max_sentinels];
std::atomic<int> sentinels_made{0};
std::mutex witness_mutex;
std::unordered_map<intnat, int> latest_sentinel_of; // a witness's n: its latest sentinel's slot

void note_finalized(value v) {
  int slot = *static_cast<int *>(Data_custom_val(v));
  if (slot >= 0 && slot < max_sentinels)
    finalized_times[slot].fetch_add(1);
}

const custom_operations sentinel_ops = {"kit_sentinel", note_finalized, nullptr, nullptr,
                                        nullptr,        nullptr,        nullptr, nullptr};

int new_sentinel_slot() {
  int slot = sentinels_made.fetch_add(1);
  KIT_CHECK(slot < max_sentinels, "the kit ran out of sentinel slots");
  return slot;
}

value make_sentinel(int slot) {
  value v = velk_alloc_custom(&sentinel_ops, sizeof(int), 0, 1);
  *static_cast<int *>(Data_custom_val(v)) = slot;
  return v;
}

int sentinel_of(intnat n) {
  std::lock_guard<std::mutex> lock(witness_mutex);
  auto found = latest_sentinel_of.find(n);
  if (found == latest_sentinel_of.end())
    KIT_FAIL("no witness was made with " + std::to_string(n));
  return found->second;
}

// A dead sentinel made ahead of each collection, held by a global root until collect() drops it
// right before the collection: so a collection needs no allocation (no safepoint) of its own
// first, and a case can collect while a thread it just created cannot have started yet.
value spare_control = Val_unit;
int spare_slot = -1;

void make_spare_control() {
  int slot = new_sentinel_slot();
  value v = make_sentinel(slot);
  // Its allocation is a safepoint: another thread may have made a spare meanwhile.
  if (spare_control == Val_unit) {
    velk_modify_generational_global_root(&spare_control, v);
    spare_slot = slot;
  }
}

// ---- Steps -----------------------------------------------------------------------------------

// The calling thread's slot, and the process it was claimed in (a forked child's thread claims
// one of its own).
thread_local StepSlot *my_slot = nullptr;
thread_local pid_t my_slot_pid = 0;

StepSlot *claim_slot() {
  pid_t tid = current_tid();
  for (StepSlot &slot : board->slots) {
    pid_t free_slot = 0;
    if (slot.tid.compare_exchange_strong(free_slot, tid)) {
      slot.order.store(board->threads.fetch_add(1) + 1);
      return &slot;
    }
  }
  return nullptr; // more threads than slots: the later ones are not told
}

} // namespace

std::string hex(uintnat word) {
  char buf[32];
  snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(word));
  return buf;
}

std::string point(int n) {
  return "host contract point " + std::to_string(n) + ": " + point_words(n);
}

const char *point_words(int n) {
  return n >= 1 && n <= point_count ? point_text[n] : "(no such point)";
}

const velk_host_info &host() {
  return the_host;
}

const Library &lib() {
  return the_library;
}

void start_case_process(const velk_host_info &info, const char *threads_library,
                        std::chrono::milliseconds wait_limit, int steps_fd, bool stress) {
  the_host = info;
  the_wait_limit = wait_limit;
  // Shared with the driver when it gave a board, and with every child the case forks.
  void *mem = steps_fd >= 0 ? mmap(nullptr, sizeof(StepBoard), PROT_READ | PROT_WRITE, MAP_SHARED,
                                   steps_fd, 0)
                            : mmap(nullptr, sizeof(StepBoard), PROT_READ | PROT_WRITE,
                                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  KIT_CHECK(mem != MAP_FAILED, std::string("cannot map the steps board: ") + strerror(errno));
  board = static_cast<StepBoard *>(mem);
  stressed = stress;
  if (stress)
    velk_host_stress();
  step("the host starts and loads the threads library");
  velk_host_start(threads_library);
  velk_register_generational_global_root(&spare_control);
  make_spare_control();
  Library &l = the_library;
  l.initialize = primitive("velk_thread_initialize");
  l.self = primitive("velk_thread_self");
  l.id = primitive("velk_thread_id");
  l.thread_new = primitive("velk_thread_new");
  l.join = primitive("velk_thread_join");
  l.yield = primitive("velk_thread_yield");
  l.cleanup = primitive("velk_thread_cleanup");
  l.uncaught_exception = primitive("velk_thread_uncaught_exception");
  l.set_current_thread_name = primitive("velk_set_current_thread_name");
  l.c_register = reinterpret_cast<int (*)(void)>(library_symbol("velk_c_thread_register"));
  l.c_unregister = reinterpret_cast<int (*)(void)>(library_symbol("velk_c_thread_unregister"));
}

void initialize() {
  lib().initialize(Val_unit);
  initialized = true;
}

bool library_initialized() {
  return initialized;
}

bool under_stress() {
  return stressed;
}

std::chrono::milliseconds wait_limit() {
  return the_wait_limit;
}

void step(const std::string &what) {
  if (board == nullptr)
    return;
  if (my_slot == nullptr || my_slot_pid != getpid()) {
    my_slot = claim_slot();
    my_slot_pid = getpid();
  }
  if (my_slot == nullptr)
    return;
  size_t n = std::min(what.size(), sizeof my_slot->text - 1);
  memcpy(my_slot->text, what.data(), n);
  my_slot->text[n] = '\0';
  my_slot->seq.store(board->clock.fetch_add(1) + 1);
}

// Writes straight to failure_fd, so the message is seen even while a StderrCapture holds
// descriptor 2. _exit runs no exit handlers or static destructors, which could block or race with
// the threads still running.
void fail(const char *file, int line, const std::string &what) {
  const char *base = strrchr(file, '/');
  fflush(stderr);
  dprintf(failure_fd.load(), "%s:%d: %s\n", base != nullptr ? base + 1 : file, line, what.c_str());
  _exit(1);
}

// ---- Events ----------------------------------------------------------------------------------

void Event::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

bool Event::is_set() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

void Event::wait(const char *what) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers both a set() that came before the wait and a spurious wake-up. Nothing
  // clears set_, so later waits return at once.
  if (!cv_.wait_for(lock, the_wait_limit, [this] { return set_; }))
    KIT_FAIL(std::string("waited ") + std::to_string(the_wait_limit.count()) + " ms in vain for " +
             what);
}

void Event::wait_blocking(const char *what) {
  // Waiting with the master lock held would hang the case if the thread that is to call set()
  // needs that lock to get there.
  velk_enter_blocking_section();
  wait(what);
  velk_leave_blocking_section();
}

void repeat_until(const std::function<bool()> &done, const std::function<void()> &step,
                  const char *what) {
  repeat_until_within(the_wait_limit, done, step, what);
}

void repeat_until_within(std::chrono::milliseconds limit, const std::function<bool()> &done,
                         const std::function<void()> &step, const std::string &what) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      KIT_FAIL("waited " + std::to_string(limit.count()) + " ms in vain for " + what);
    step();
  }
}

void wait_until_asleep(pid_t tid, const char *what) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  repeat_until(
      [&stat] {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        KIT_CHECK(!line.empty(), "the thread " + stat + " names is gone");
        // The state follows the name, which is in parentheses and may hold anything.
        size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
      },
      [] { sched_yield(); }, what);
}

// ---- Threads ---------------------------------------------------------------------------------

value closure_of(velk_closure_code code, value env) {
  VELK_ROOTS_BEGIN();
  // The allocation below may run a collection that moves `env`; rooted, it is read back at its new
  // address when it is stored.
  VELK_PARAM(env);
  VELK_LOCAL(clos);
  clos = velk_alloc_closure(code, 1);
  Closure_env_val(clos, 0) = env;
  VELK_RETURN(clos);
}

value thread_closure(void (*body)(value arg), value arg) {
  VELK_ROOTS_BEGIN();
  VELK_PARAM(arg);
  VELK_LOCAL(clos);
  clos = velk_alloc_closure(call_body, 2);
  // The code's address as a tagged integer, which the collector does not follow.
  Closure_env_val(clos, 0) = Val_long(reinterpret_cast<intnat>(body));
  Closure_env_val(clos, 1) = arg;
  VELK_RETURN(clos);
}

value spawn(void (*body)(value arg), value arg) {
  // The closure goes straight from thread_closure into the call with no allocation between, so it
  // needs no root here.
  return lib().thread_new(thread_closure(body, arg));
}

void join(value descriptor) {
  lib().join(descriptor);
}

intnat id_of(value descriptor) {
  return Long_val(lib().id(descriptor));
}

void run_on_a_thread(void (*body)(value arg), value arg) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(d);
  // The descriptor is rooted because other threads run, and may collect, while join waits. `arg`
  // is handed on before anything here allocates, and thread_closure roots it.
  d = spawn(body, arg);
  join(d);
  VELK_ROOTS_END();
}

pthread_t start_native(void *(*fn)(void *), void *arg) {
  pthread_t t;
  int err = pthread_create(&t, nullptr, fn, arg);
  // pthread_create returns its error number instead of setting errno, hence strerror(err).
  KIT_CHECK(err == 0, std::string("pthread_create failed: ") + strerror(err));
  return t;
}

void join_native_blocking(pthread_t thread) {
  // The thread may itself need the domain before it can end, as one that registers and runs
  // managed code does; joining it with the master lock held would then deadlock.
  velk_enter_blocking_section();
  pthread_join(thread, nullptr);
  velk_leave_blocking_section();
}

void request_interrupt() {
  // Release: as the tick thread's store, which the library's hook takes by compare-and-exchange.
  velk_state->requested_external_interrupt.store(1, std::memory_order_release);
  velk_interrupt_self();
}

// ---- The safepoint collector -------------------------------------------------------------------

namespace {

// The hand-shake: `sent` counts the errands, `stop` ends the thread (both under mutex); `leaving`
// is set from the collector's wake-up until it holds the domain; `ran` counts the works done.
struct SafepointCollectorState {
  void (*work)(void) = nullptr;
  std::mutex mutex;
  std::condition_variable sent_for;
  unsigned sent = 0;
  bool stop = false;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> leaving{false};
  std::atomic<unsigned> ran{0};
  Event ready;
  value descriptor = Val_unit; // a global root while the thread lives
} collector_state;

void safepoint_collector(value) {
  SafepointCollectorState &c = collector_state;
  c.tid.store(current_tid());
  unsigned served = 0;
  for (;;) {
    step("the safepoint collector waits to be sent for");
    velk_enter_blocking_section();
    c.ready.set();
    {
      std::unique_lock<std::mutex> lock(c.mutex);
      if (!c.sent_for.wait_for(lock, the_wait_limit, [&] { return c.stop || c.sent > served; }))
        KIT_FAIL("the safepoint collector was not sent for within the wait limit");
      if (c.stop) {
        lock.unlock();
        velk_leave_blocking_section();
        return;
      }
      ++served;
    }
    step("the safepoint collector waits for the domain, to run inside another thread's safepoint");
    c.leaving.store(true);
    velk_leave_blocking_section();
    c.leaving.store(false);
    step("the safepoint collector runs inside another thread's safepoint");
    c.work();
    c.ran.fetch_add(1);
  }
}

} // namespace

void start_safepoint_collector(void (*work)(void)) {
  SafepointCollectorState &c = collector_state;
  c.work = work;
  velk_register_generational_global_root(&c.descriptor);
  velk_modify_generational_global_root(&c.descriptor, spawn(safepoint_collector));
  c.ready.wait_blocking("the safepoint collector to start");
}

void run_with_a_collection_inside(const std::function<void()> &operation, const char *what) {
  SafepointCollectorState &c = collector_state;
  auto deadline = std::chrono::steady_clock::now() + the_wait_limit;
  for (;;) {
    KIT_CHECK(std::chrono::steady_clock::now() < deadline,
              std::string("in ") + std::to_string(the_wait_limit.count()) + " ms no run of " +
                  what + " handed the domain to the waiting thread at its safepoint");
    const unsigned before = c.ran.load();
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      ++c.sent;
      c.sent_for.notify_all();
    }
    // No safepoint of this thread until the operation's own: the collector waits for the
    // master lock, which this thread holds.
    repeat_until([&] { return c.leaving.load(); }, [] { sched_yield(); },
                 "the safepoint collector to wake up");
    wait_until_asleep(c.tid.load(), "the safepoint collector to wait for the domain");
    request_interrupt();
    step(std::string("inside ") + what + ", whose safepoint hands the domain to the collector");
    operation();
    if (c.ran.load() != before)
      return;
    // A tick took the request before the operation's safepoint: the collector still waits for
    // its turn, and gets it at the next yield.
    repeat_until([&] { return c.ran.load() != before; }, [] { lib().yield(Val_unit); },
                 "the safepoint collector's turn after a run without hand-over");
  }
}

void finish_safepoint_collector() {
  SafepointCollectorState &c = collector_state;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.stop = true;
    c.sent_for.notify_all();
  }
  join(c.descriptor);
  velk_remove_generational_global_root(&c.descriptor);
}

// ---- Values ----------------------------------------------------------------------------------

value make_witness(intnat n) {
  KIT_CHECK(n >= 0 && n < 1000000, "a witness's number is out of range");
  int slot = new_sentinel_slot();
  {
    std::lock_guard<std::mutex> lock(witness_mutex);
    latest_sentinel_of[n] = slot;
  }
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(w);
  VELK_LOCAL(part);
  w = velk_alloc(3, 0);
  velk_modify(&Field(w, 0), Val_long(n));
  part = velk_copy_string(witness_text(n).c_str());
  velk_modify(&Field(w, 1), part);
  part = make_sentinel(slot);
  velk_modify(&Field(w, 2), part);
  VELK_RETURN(w);
}

bool witness_reclaimed(intnat n) {
  return finalized_times[sentinel_of(n)].load() != 0;
}

void check_witness(value v, intnat n, const std::string &held_by) {
  const std::string lost = "the value held only by " + held_by + " was not kept: ";
  const int slot = sentinel_of(n);
  // Before any look at the block, which may be unmapped: its death is told by its sentinel.
  const int deaths = finalized_times[slot].load();
  KIT_CHECK(deaths == 0,
            lost + "the collector reclaimed it (the custom block it holds was finalized" +
                (deaths > 1 ? ", " + std::to_string(deaths) + " times" : std::string()) +
                "): it did not see the root, or finalized a block that was alive");
  KIT_CHECK(Is_block(v) && v != 0, lost + "it is " + hex(static_cast<uintnat>(v)));
  KIT_CHECK(Tag_val(v) == 0 && Wosize_val(v) == 3,
            lost + "its header is " + hex(Hd_val(v)) +
                " (freed, or moved without the root being updated?)");
  KIT_CHECK(Field(v, 0) == Val_long(n), lost + "its field 0 holds " +
                                            hex(static_cast<uintnat>(Field(v, 0))) + ", not " +
                                            hex(static_cast<uintnat>(Val_long(n))));
  value s = Field(v, 1);
  KIT_CHECK(Is_block(s) && Tag_val(s) == String_tag && witness_text(n) == String_val(s),
            lost + "its field 1 is not the string \"" + witness_text(n) + "\" any more");
  value sentinel = Field(v, 2);
  KIT_CHECK(Is_block(sentinel) && Tag_val(sentinel) == Custom_tag &&
                Custom_ops_val(sentinel) == &sentinel_ops &&
                *static_cast<int *>(Data_custom_val(sentinel)) == slot,
            lost + "the custom block in its field 2 is not its own any more");
}

void check_aligned(value v, const std::string &what) {
  KIT_CHECK((static_cast<uintnat>(v) & 3) == 0,
            what + " is the block at " + hex(static_cast<uintnat>(v)) +
                ", whose two low bits are not clear (" + point(blocks_are_aligned) + ")");
}

void collect() {
  if (spare_control == Val_unit)
    make_spare_control();
  const int control = spare_slot;
  velk_modify_generational_global_root(&spare_control, Val_unit);
  spare_slot = -1;
  velk_host_collect();
  const int times = finalized_times[control].load();
  KIT_CHECK(times != 0, "velk_host_collect returned without a full collection: a custom block "
                        "that nothing reached was not finalized by it (the adapter's "
                        "velk_host_collect must collect the whole heap, and " +
                            point(finalize_once_after_death) + ")");
  const int made = sentinels_made.load();
  for (int slot = 0; slot < made; ++slot) {
    const int t = finalized_times[slot].load();
    KIT_CHECK(t <= 1, "a custom block was finalized " + std::to_string(t) + " times (" +
                          point(finalize_once_after_death) + ")");
  }
  make_spare_control();
}

void check_followed(value now, uintnat before, const std::string &held_by) {
  // Under the stress mode a block moves many times, and may come back to where it was.
  if (host().moving_collector != 0 && !under_stress())
    KIT_CHECK(static_cast<uintnat>(now) != before,
              "the value held by " + held_by +
                  " did not move at the full collection, which on this host (the adapter says "
                  "moving_collector) moves every live block: was there a collection at all?");
}

std::string exception_text(value exn) {
  char *text = velk_format_exception(exn);
  std::string s(text);
  // The text belongs to the caller and is released with the runtime's own function, after the copy
  // into `s`.
  velk_stat_free(text);
  return s;
}

namespace {
value apply_fn(value self, value arg) {
  auto fn = reinterpret_cast<value (*)(value)>(Long_val(Closure_env_val(self, 0)));
  return fn(arg);
}
} // namespace

std::string raised_by(value closure, value arg) {
  value result = velk_callback_exn(closure, arg);
  // The result has to be tested before Extract_exception, which is meaningful only for an
  // exception result. The text is a C++ string, so no managed value outlives the call.
  return Is_exception_result(result) ? exception_text(Extract_exception(result)) : "";
}

std::string raised_text(value (*fn)(value), value arg) {
  VELK_ROOTS_BEGIN();
  // closure_of allocates before the call, so `arg` must survive a possible collection; raised_by
  // can then pass both on without allocating.
  VELK_PARAM(arg);
  VELK_LOCAL(clos);
  clos = closure_of(apply_fn, Val_long(reinterpret_cast<intnat>(fn)));
  std::string text = raised_by(clos, arg);
  VELK_ROOTS_END();
  return text;
}

void check_raised(const std::string &text, const std::string &message, const std::string &call) {
  KIT_CHECK(!text.empty(), call + " returned instead of raising \"" + message + "\"");
  KIT_CHECK(text.find(message) != std::string::npos,
            call + " raised " + text + ", whose text lacks \"" + message + "\"");
}

// ---- The process -----------------------------------------------------------------------------

pid_t current_tid() {
  // The kernel's thread id, the one /proc/self/task lists, and so the one os_thread_alive expects;
  // a pthread_t would not match it.
  return static_cast<pid_t>(syscall(SYS_gettid));
}

int os_thread_count() {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr)
    KIT_FAIL("cannot read /proc/self/task");
  int n = 0;
  // Skips "." and ".."; the other entries are one per thread, the calling one included.
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      ++n;
  closedir(dir);
  return n;
}

bool os_thread_alive(pid_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

// Linux keeps at most 15 bytes of a thread's name, so a longer one reads back cut short.
std::string os_thread_name() {
  std::ifstream in("/proc/self/task/" + std::to_string(current_tid()) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

StderrCapture::StderrCapture() {
  fflush(stderr);
  saved_ = dup(2);
  FILE *tmp = tmpfile();
  KIT_CHECK(saved_ >= 0 && tmp != nullptr, "cannot capture stderr");
  // The duplicate keeps the temporary file open after fclose(tmp); the file has no name left and
  // vanishes when its last descriptor is closed.
  file_ = dup(fileno(tmp));
  fclose(tmp);
  // Switched before descriptor 2 is redirected, so that a check failing on another thread in
  // between still reaches the real stderr.
  failure_fd.store(saved_);
  dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
  // take() sets saved_ to -1, so the destructor restores stderr only if the case has not done so.
  // take() itself may be called once.
  if (saved_ >= 0)
    take();
}

std::string StderrCapture::take() {
  fflush(stderr);
  // Descriptor 2 is restored before failure_fd points back to it, and saved_ is closed last, so
  // failure_fd names an open, uncaptured descriptor at each step.
  dup2(saved_, 2);
  failure_fd.store(2);
  close(saved_);
  saved_ = -1;
  std::string out;
  char buf[4096];
  ssize_t n;
  // file_ shares its offset with the descriptor that stderr was written through, which the writes
  // left at the end.
  lseek(file_, 0, SEEK_SET);
  while ((n = read(file_, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(file_);
  return out;
}

} // namespace kit

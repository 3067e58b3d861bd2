// SPDX-License-Identifier: MIT
// What the cases share: the library's entry points, checks, events, threads, witnesses, the
// capture of stderr and the look at the process's OS threads.
//
// The process-wide state here (the host's description, the library's entry points, the wait
// limit) is written once by start_case_process, on the case's first thread before any other
// exists, and only read afterwards.
#include "kit.hpp"

#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace kit {

namespace {

velk_host_info the_host;
Library the_library;
// The driver reads this through library_initialized() to decide whether the case's end calls
// velk_thread_cleanup; a case that calls lib().initialize directly leaves it false.
bool initialized = false;
// In milliseconds, and replaced by start_case_process: the driver passes a third of the case's
// time, at least 1000, so a limit of 60 s gives 60 * 1000 / 3 = 20000.
std::chrono::milliseconds the_wait_limit{20000};
// Where a failure is told: stderr, or while a StderrCapture takes stderr, what stderr was.
std::atomic<int> failure_fd{2};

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

std::string hex(uintnat word) {
  char buf[32];
  snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(word));
  return buf;
}

} // namespace

const velk_host_info &host() {
  return the_host;
}

const Library &lib() {
  return the_library;
}

void start_case_process(const velk_host_info &info, const char *threads_library,
                        std::chrono::milliseconds wait_limit) {
  the_host = info;
  the_wait_limit = wait_limit;
  // The host has to load the library before the lookups below can find its symbols.
  // velk_thread_initialize is only looked up here; calling it is left to initialize() or to the
  // case.
  velk_host_start(threads_library);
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

std::chrono::milliseconds wait_limit() {
  return the_wait_limit;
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
  auto deadline = std::chrono::steady_clock::now() + the_wait_limit;
  // The condition is tested first, so `step` may not run at all. The deadline is looked at only
  // between steps: a step that blocks is ended by the driver's limit, not by this one.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      KIT_FAIL(std::string("waited ") + std::to_string(the_wait_limit.count()) +
               " ms in vain for " + what);
    step();
  }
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

// ---- Values ----------------------------------------------------------------------------------

value make_witness(intnat n) {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(w);
  VELK_LOCAL(part);
  // Each of the three allocations may collect, so the outer block and the part being built are
  // both rooted. `part` can be reused once its block is stored in `w`. For n = 5 the fields end as
  // 5, "witness 5" and a block holding -5.
  w = velk_alloc(3, 0);
  velk_modify(&Field(w, 0), Val_long(n));
  part = velk_copy_string(witness_text(n).c_str());
  velk_modify(&Field(w, 1), part);
  part = velk_alloc(1, 0);
  velk_modify(&Field(part, 0), Val_long(-n));
  velk_modify(&Field(w, 2), part);
  VELK_RETURN(w);
}

void check_witness(value v, intnat n, const std::string &held_by) {
  const std::string lost = "the value held only by " + held_by + " was not kept: ";
  // The checks go from the outside in, each one making the next read possible: the word is a
  // non-null block, then its header shows three fields, then the fields are followed. Nothing here
  // allocates on the managed heap, so `v` needs no root.
  KIT_CHECK(Is_block(v) && v != 0, lost + "it is " + hex(static_cast<uintnat>(v)));
  KIT_CHECK(Tag_val(v) == 0 && Wosize_val(v) == 3,
            lost + "its header is " + hex(Hd_val(v)) + " (freed or overwritten?)");
  KIT_CHECK(Field(v, 0) == Val_long(n), lost + "its field 0 holds " +
                                            hex(static_cast<uintnat>(Field(v, 0))) + ", not " +
                                            hex(static_cast<uintnat>(Val_long(n))));
  value s = Field(v, 1);
  KIT_CHECK(Is_block(s) && Tag_val(s) == String_tag && witness_text(n) == String_val(s),
            lost + "its field 1 is not the string \"" + witness_text(n) + "\" any more");
  value inner = Field(v, 2);
  KIT_CHECK(Is_block(inner) && Wosize_val(inner) == 1 && Field(inner, 0) == Val_long(-n),
            lost + "the block in its field 2 was not kept");
}

// `before` is the address as a plain integer, taken before the collection: a rooted value would be
// updated along with the block and always compare equal. On a host whose collector does not move
// blocks this checks nothing.
void check_followed(value now, uintnat before, const std::string &held_by) {
  if (host().moving_collector != 0)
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

// SPDX-License-Identifier: MIT
// The interposed POSIX functions of the test executables (see posix_faults.hpp). The armed
// state is atomic: any thread may make these calls while a test arms or disarms them.
#include "posix_faults.hpp"

#include <atomic>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>

namespace velk::test {
namespace {

struct Armed {
  std::atomic<unsigned> skip{0};
  std::atomic<unsigned> remaining{0};
  std::atomic<int> error{0};
  std::atomic<bool> library_only{false};
  std::atomic<unsigned> hits{0};
  std::atomic<bool (*)(void *)> action{nullptr};
  std::atomic<void *> action_data{nullptr};
};

Armed armed[static_cast<int>(PosixCall::count)];

bool called_from_library(void *return_address) {
  Dl_info info;
  if (dladdr(return_address, &info) == 0 || info.dli_fname == nullptr)
    return false;
  return strstr(info.dli_fname, "libvelkthreads") != nullptr;
}

// The error to fail this call with, or 0 to go on with the real call.
int take_fault(PosixCall call, void *return_address) {
  Armed &a = armed[static_cast<int>(call)];
  // Acquire: pairs with the release store of run_at_next_posix_call (the data is written first).
  if (bool (*action)(void *) = a.action.load(std::memory_order_acquire))
    if (action(a.action_data.load(std::memory_order_relaxed)))
      a.action.compare_exchange_strong(action, nullptr, std::memory_order_relaxed);
  if (a.remaining.load(std::memory_order_acquire) == 0)
    return 0;
  if (a.library_only.load(std::memory_order_relaxed) && !called_from_library(return_address))
    return 0;
  unsigned skip = a.skip.load(std::memory_order_relaxed);
  while (skip > 0) {
    if (a.skip.compare_exchange_weak(skip, skip - 1, std::memory_order_acq_rel))
      return 0;
  }
  unsigned remaining = a.remaining.load(std::memory_order_relaxed);
  while (remaining > 0) {
    if (a.remaining.compare_exchange_weak(remaining, remaining - 1, std::memory_order_acq_rel)) {
      a.hits.fetch_add(1, std::memory_order_relaxed);
      return a.error.load(std::memory_order_relaxed);
    }
  }
  return 0;
}

// Any failure armed at all. ThreadSanitizer calls some of these functions while it starts up,
// before it can run instrumented code: until a test arms something, the interposers touch
// nothing but this word and the next definition, both through uninstrumented builtins.
int any_armed = 0;

// The next definition of `name`, looked up once.
__attribute__((no_sanitize("thread"))) inline void *next_definition(void **slot, const char *name) {
  void *f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (f == nullptr) {
    f = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  return f;
}

__attribute__((no_sanitize("thread"))) inline bool failures_armed() {
  return __atomic_load_n(&any_armed, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

void arm_posix_failure(PosixCall call, int error, unsigned skip, unsigned count, Caller caller) {
  Armed &a = armed[static_cast<int>(call)];
  a.error.store(error, std::memory_order_relaxed);
  a.library_only.store(caller == Caller::library_only, std::memory_order_relaxed);
  a.skip.store(skip, std::memory_order_relaxed);
  a.remaining.store(count, std::memory_order_release);
  __atomic_store_n(&any_armed, 1, __ATOMIC_RELEASE);
}

void disarm_posix_failures() {
  for (Armed &a : armed) {
    a.remaining.store(0, std::memory_order_release);
    a.action.store(nullptr, std::memory_order_release);
  }
}

namespace {
thread_local unsigned sigaltstack_calls_made = 0;
} // namespace

unsigned sigaltstack_calls() {
  return sigaltstack_calls_made;
}

unsigned posix_failures_hit(PosixCall call) {
  return armed[static_cast<int>(call)].hits.load(std::memory_order_relaxed);
}

void run_at_next_posix_call(PosixCall call, bool (*action)(void *), void *data) {
  Armed &a = armed[static_cast<int>(call)];
  a.action_data.store(data, std::memory_order_relaxed);
  a.action.store(action, std::memory_order_release);
  __atomic_store_n(&any_armed, 1, __ATOMIC_RELEASE);
}

} // namespace velk::test

using velk::test::failures_armed;
using velk::test::next_definition;
using velk::test::PosixCall;
using velk::test::take_fault;

extern "C" {

#define VELK_NEXT(fn, name) reinterpret_cast<decltype(&fn)>(next_definition(&next_##fn, name))

static void *next_pthread_create, *next_pthread_mutex_init, *next_pthread_cond_init,
    *next_pthread_key_create, *next_prctl, *next_syscall, *next_sigaltstack, *next_nanosleep,
    *next_clock_nanosleep;

__attribute__((no_sanitize("thread"))) int
pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  if (failures_armed())
    if (int e = take_fault(PosixCall::pthread_create, __builtin_return_address(0)))
      return e;
  return VELK_NEXT(pthread_create, "pthread_create")(thread, attr, start, arg);
}

__attribute__((no_sanitize("thread"))) int pthread_mutex_init(pthread_mutex_t *mutex,
                                                              const pthread_mutexattr_t *attr) {
  if (failures_armed())
    if (int e = take_fault(PosixCall::pthread_mutex_init, __builtin_return_address(0)))
      return e;
  return VELK_NEXT(pthread_mutex_init, "pthread_mutex_init")(mutex, attr);
}

__attribute__((no_sanitize("thread"))) int pthread_cond_init(pthread_cond_t *cond,
                                                             const pthread_condattr_t *attr) {
  if (failures_armed())
    if (int e = take_fault(PosixCall::pthread_cond_init, __builtin_return_address(0)))
      return e;
  return VELK_NEXT(pthread_cond_init, "pthread_cond_init")(cond, attr);
}

__attribute__((no_sanitize("thread"))) int pthread_key_create(pthread_key_t *key,
                                                              void (*destructor)(void *)) {
  if (failures_armed())
    if (int e = take_fault(PosixCall::pthread_key_create, __builtin_return_address(0)))
      return e;
  return VELK_NEXT(pthread_key_create, "pthread_key_create")(key, destructor);
}

__attribute__((no_sanitize("thread"))) int prctl(int option, ...) {
  using prctl_fn = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);
  va_list ap;
  va_start(ap, option);
  unsigned long a2 = va_arg(ap, unsigned long);
  unsigned long a3 = va_arg(ap, unsigned long);
  unsigned long a4 = va_arg(ap, unsigned long);
  unsigned long a5 = va_arg(ap, unsigned long);
  va_end(ap);
  if (failures_armed())
    if (int e = take_fault(PosixCall::prctl, __builtin_return_address(0))) {
      errno = e;
      return -1;
    }
  return reinterpret_cast<prctl_fn>(next_definition(&next_prctl, "prctl"))(option, a2, a3, a4, a5);
}

// Every system call made through libc's syscall() comes here; only the futex calls can be made
// to fail. The six argument words are passed on whatever the call uses of them.
__attribute__((no_sanitize("thread"))) long syscall(long number, ...) {
  using syscall_fn = long (*)(long, long, long, long, long, long, long);
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &word : a)
    word = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_futex && failures_armed())
    if (int e = take_fault(PosixCall::futex, __builtin_return_address(0))) {
      errno = e;
      return -1;
    }
  return reinterpret_cast<syscall_fn>(next_definition(&next_syscall, "syscall"))(
      number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Only a change of the alternate stack can be made to fail: a test sees so whether anything
// tried to change it at all.
__attribute__((no_sanitize("thread"))) int sigaltstack(const stack_t *ss, stack_t *old_ss) {
  ++velk::test::sigaltstack_calls_made;
  if (ss != nullptr && failures_armed())
    if (int e = take_fault(PosixCall::sigaltstack, __builtin_return_address(0))) {
      errno = e;
      return -1;
    }
  return VELK_NEXT(sigaltstack, "sigaltstack")(ss, old_ss);
}

__attribute__((no_sanitize("thread"))) int nanosleep(const struct timespec *duration,
                                                     struct timespec *rem) {
  if (failures_armed())
    if (int e = take_fault(PosixCall::sleep, __builtin_return_address(0))) {
      errno = e;
      return -1;
    }
  return VELK_NEXT(nanosleep, "nanosleep")(duration, rem);
}

__attribute__((no_sanitize("thread"))) int
clock_nanosleep(clockid_t clock, int flags, const struct timespec *t, struct timespec *rem) {
  if (failures_armed())
    if (int e = take_fault(PosixCall::sleep, __builtin_return_address(0)))
      return e;
  return VELK_NEXT(clock_nanosleep, "clock_nanosleep")(clock, flags, t, rem);
}

#undef VELK_NEXT
}

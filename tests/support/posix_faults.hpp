// SPDX-License-Identifier: MIT
// Failures of POSIX calls on demand. The test executables define pthread_create,
// pthread_mutex_init, pthread_cond_init, pthread_key_create, prctl, syscall, sigaltstack,
// nanosleep and clock_nanosleep themselves; each forwards to the next definition (a sanitizer's
// interceptor or libc) unless a failure is armed for it.
#ifndef VELK_TEST_POSIX_FAULTS_HPP
#define VELK_TEST_POSIX_FAULTS_HPP

namespace velk::test {

enum class PosixCall {
  pthread_create,
  pthread_mutex_init,
  pthread_cond_init,
  pthread_key_create,
  prctl,
  futex, // syscall(SYS_futex, ...): returns -1 with errno = error
  // sigaltstack that would change the caller's alternate stack (a non-null new stack): returns
  // -1 with errno = error. A call that only asks what is installed always goes on.
  sigaltstack,
  // nanosleep and clock_nanosleep: nanosleep returns -1 with errno = error, clock_nanosleep
  // returns error.
  sleep,
  count
};

enum class Caller {
  any,          // every call counts
  library_only, // only calls made from the loaded threads library's code
};

// The `skip`+1-th next counted call fails with `error` (prctl: returns -1 with errno = error),
// and `count` - 1 more after it.
void arm_posix_failure(PosixCall call, int error, unsigned skip = 0, unsigned count = 1,
                       Caller caller = Caller::any);
void disarm_posix_failures();
// Calls that failed because they were armed.
unsigned posix_failures_hit(PosixCall call);
// Runs `action(data)`, in the thread that makes it, at each call of `call` that an armed failure
// would count, before that call goes on (or fails, if a failure is armed too), until the action
// returns true: a test can so act at a known step of the code under test, in the thread that
// takes it, and let the calls of other code (a sanitizer's, at a thread's start) pass.
void run_at_next_posix_call(PosixCall call, bool (*action)(void *data), void *data);
// The calling thread's sigaltstack calls so far, those that only ask included: each is a system
// call, which a test of the runtime's signal stacks can count.
unsigned sigaltstack_calls();

} // namespace velk::test

#endif

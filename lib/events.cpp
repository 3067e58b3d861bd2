// SPDX-License-Identifier: MIT
// Thread events: the subscriptions and their delivery.
//
// The subscribers are an immutable list, published through one atomic pointer. Delivering an
// event takes no lock: the deliverer announces itself in one of two reader counts, reads the
// list, runs the callbacks and leaves the count. Subscribing and unsubscribing (rare, and
// serialised by `writers`) make a new list, publish it, and, before the old one is freed, wait
// for a grace period: until every deliverer that could still be reading the old list has left.
//
// The grace period. A deliverer R: (a) loads `epoch`, giving its count i = epoch & 1; (b)
// increments readers[i]; (c) loads `current`; runs the callbacks of that list; (d) decrements
// readers[i]. A writer W: (1) stores the new list into `current`; (2) increments `epoch`; (3)
// waits until readers[j] is 0, j being the count that (2) turned new deliverers away from; (4)
// increments `epoch` again; (5) waits until readers[j ^ 1] is 0; (6) frees the old list. All of
// these are sequentially consistent, so they fall into one total order. If R's (c) returned the
// old list, (c) comes before (1), so R's increment (b) comes before both of W's waits, one of
// which is on R's count i: that wait cannot see 0 before R's (d). So no callback of the old list
// runs after (6), and none at all once unsubscribe returns. The two flips only keep a writer
// from waiting for ever while deliverers keep arriving: during each wait, new deliverers count
// in the other count. A writer that waits sleeps on the count's futex, woken by the deliverer
// that brings it to 0 while `writer_waiting` is set (the futex's own check of the value closes
// the window between the writer's test and its sleep).
//
// Shared state and who touches it:
//   current          stored by writers under `writers` (seq_cst), loaded by deliverers (seq_cst)
//   epoch, readers   deliverers (seq_cst RMW), writers (seq_cst); both reset in a forked child
//   writer_waiting   writers (seq_cst store), deliverers (seq_cst load)
//   next_id, the lists' contents   writers under `writers` (a published list is never changed)
// Lock order: `writers` is a leaf; it is never taken inside a callback (EDEADLK), since a
// writer waits for callbacks to end while it holds it.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "observe.h"

std::atomic<unsigned> observing_word{0};

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

pid_t current_os_thread_id() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace {

// `mask` is 0 once the subscription has ended: an unsubscribe that cannot allocate a shorter
// list (out of memory) ends it in place, and the next list leaves it out.
struct subscriber {
  uint64_t id;
  velk_event_callback callback;
  std::atomic<unsigned> mask;
  void *data;
};

struct subscriber_list {
  size_t count;
  subscriber entries[1]; // `count` of them
};

std::atomic<subscriber_list *> current{nullptr};
std::atomic<uint32_t> epoch{0};
std::atomic<uint32_t> readers[2];
std::atomic<uint32_t> writer_waiting{0};
pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
uint64_t next_id = 1;

// The futex calls see the counts as the 32-bit words they are.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

uint32_t *futex_word(std::atomic<uint32_t> *a) {
  return reinterpret_cast<uint32_t *>(a);
}

subscriber_list *new_list(size_t count) {
  size_t size = sizeof(subscriber_list) + (count == 0 ? 0 : count - 1) * sizeof(subscriber);
  auto list = static_cast<subscriber_list *>(malloc(size));
  if (list != nullptr)
    list->count = count;
  return list;
}

void wait_until_left(std::atomic<uint32_t> *count) {
  for (;;) {
    uint32_t seen = count->load(std::memory_order_seq_cst);
    if (seen == 0)
      return;
    syscall(SYS_futex, futex_word(count), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
}

// Steps (2) to (5) of the grace period; under `writers`.
void wait_for_grace_period() {
  writer_waiting.store(1, std::memory_order_seq_cst);
  for (int flip = 0; flip < 2; ++flip) {
    uint32_t old = epoch.fetch_add(1, std::memory_order_seq_cst) & 1;
    wait_until_left(&readers[old]);
  }
  writer_waiting.store(0, std::memory_order_seq_cst);
}

// The live subscriptions of `old` but the one of `without` (0: none) into a new list of
// `extra` more entries (their slots left for the caller): null when out of memory.
subscriber_list *copy_live(const subscriber_list *old, uint64_t without, size_t extra) {
  size_t live = 0, n = old == nullptr ? 0 : old->count;
  for (size_t i = 0; i < n; ++i)
    if (old->entries[i].mask.load(std::memory_order_relaxed) != 0 && old->entries[i].id != without)
      ++live;
  subscriber_list *list = new_list(live + extra);
  if (list == nullptr)
    return nullptr;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const subscriber &e = old->entries[i];
    unsigned mask = e.mask.load(std::memory_order_relaxed);
    if (mask == 0 || e.id == without)
      continue;
    subscriber &to = list->entries[k++];
    to.id = e.id;
    to.callback = e.callback;
    to.mask.store(mask, std::memory_order_relaxed);
    to.data = e.data;
  }
  return list;
}

// Publishes `list` in place of the current one and frees that once nobody can read it; under
// `writers`. The events bit of the word follows whether anybody is subscribed.
void replace_list(subscriber_list *list) {
  subscriber_list *old = current.exchange(list, std::memory_order_seq_cst);
  if (list != nullptr)
    observing_word.fetch_or(observe_events, std::memory_order_relaxed);
  else
    observing_word.fetch_and(~observe_events, std::memory_order_relaxed);
  wait_for_grace_period();
  free(old);
}

class WritersGuard {
public:
  WritersGuard() { pthread_mutex_lock(&writers); }
  ~WritersGuard() { pthread_mutex_unlock(&writers); }
  WritersGuard(const WritersGuard &) = delete;
  WritersGuard &operator=(const WritersGuard &) = delete;
};

int subscribe(velk_event_callback callback, unsigned mask, void *data, uint64_t *id) {
  if (callback == nullptr || id == nullptr || mask == 0 || (mask & ~VELK_EVENTS_ALL) != 0)
    return EINVAL;
  if (velk_in_event_callback != 0)
    return EDEADLK;
  WritersGuard guard;
  subscriber_list *list = copy_live(current.load(std::memory_order_seq_cst), 0, 1);
  if (list == nullptr)
    return ENOMEM;
  subscriber &entry = list->entries[list->count - 1];
  entry.id = next_id;
  entry.callback = callback;
  entry.mask.store(mask, std::memory_order_relaxed);
  entry.data = data;
  *id = next_id++;
  replace_list(list);
  return 0;
}

} // namespace

int subscribe_internal(velk_event_callback callback, unsigned mask, void *data) {
  uint64_t id;
  return subscribe(callback, mask, data, &id);
}

VELK_EXPORT int velk_events_subscribe(velk_event_callback callback, unsigned mask, void *data,
                                      uint64_t *id) {
  return subscribe(callback, mask, data, id);
}

VELK_EXPORT int velk_events_unsubscribe(uint64_t id) {
  if (velk_in_event_callback != 0)
    return EDEADLK;
  WritersGuard guard;
  subscriber_list *old = current.load(std::memory_order_seq_cst);
  subscriber *entry = nullptr;
  for (size_t i = 0; old != nullptr && i < old->count; ++i)
    if (old->entries[i].id == id && old->entries[i].mask.load(std::memory_order_relaxed) != 0)
      entry = &old->entries[i];
  if (entry == nullptr)
    return ENOENT;
  subscriber_list *list = copy_live(old, id, 0);
  if (list != nullptr) {
    if (list->count == 0) {
      free(list);
      list = nullptr;
    }
    replace_list(list);
    return 0;
  }
  // No memory for a shorter list: the entry ends where it is. Seq_cst: a deliverer that reads
  // the mask after this store skips the entry; one that read it before is still counted, and
  // the grace period waits for it.
  entry->mask.store(0, std::memory_order_seq_cst);
  wait_for_grace_period();
  return 0;
}

namespace {

void deliver_event(const velk_thread_event &ev) {
  const unsigned bit = VELK_EVENT_BIT(ev.kind);
  uint32_t i = epoch.load(std::memory_order_seq_cst) & 1;
  readers[i].fetch_add(1, std::memory_order_seq_cst);
  subscriber_list *list = current.load(std::memory_order_seq_cst);
  if (list != nullptr) {
    int outer = velk_in_event_callback;
    velk_in_event_callback = 1;
    for (size_t k = 0; k < list->count; ++k)
      if ((list->entries[k].mask.load(std::memory_order_seq_cst) & bit) != 0)
        list->entries[k].callback(&ev, list->entries[k].data);
    velk_in_event_callback = outer;
  }
  if (readers[i].fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      writer_waiting.load(std::memory_order_seq_cst) != 0)
    syscall(SYS_futex, futex_word(&readers[i]), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

void deliver(velk_thread_event_kind kind, velk_event_cause cause, const thread_identity &who,
             uint64_t time_ns) {
  velk_thread_event ev{kind, cause, who.domain_id, who.id, who.os_thread_id, time_ns};
  deliver_event(ev);
}

void deliver_tick_request(int domain_id, uint64_t time_ns) {
  const pid_t tick_thread = current_os_thread_id();
  velk_thread_event ev{
      VELK_TICK_PREEMPTION_REQUESTED, VELK_CAUSE_NONE, domain_id, -1, tick_thread, time_ns};
  deliver_event(ev);
}

void events_after_fork() {
  // The child's only thread is in none of these: a lost thread's count would hold every later
  // unsubscribe up for ever, and a lost writer would hold the mutex.
  readers[0].store(0, std::memory_order_relaxed);
  readers[1].store(0, std::memory_order_relaxed);
  writer_waiting.store(0, std::memory_order_relaxed);
  pthread_mutex_init(&writers, nullptr);
}

VELK_EXPORT const char *velk_thread_event_name(velk_thread_event_kind kind) {
  switch (kind) {
  case VELK_THREAD_STARTED:
    return "started";
  case VELK_THREAD_READY:
    return "ready";
  case VELK_THREAD_RESUMED:
    return "resumed";
  case VELK_THREAD_SUSPENDED:
    return "suspended";
  case VELK_THREAD_EXITED:
    return "exited";
  case VELK_TICK_PREEMPTION_REQUESTED:
    return "preemption request";
  case VELK_THREAD_EVENT_KINDS:
    break;
  }
  return "?";
}

VELK_EXPORT const char *velk_thread_event_cause_name(velk_event_cause cause) {
  switch (cause) {
  case VELK_CAUSE_NONE:
    return "none";
  case VELK_CAUSE_BLOCKING_SECTION:
    return "blocking section";
  case VELK_CAUSE_YIELD:
    return "yield";
  case VELK_CAUSE_TICK:
    return "tick";
  case VELK_CAUSE_END:
    return "end";
  case VELK_CAUSE_CREATED:
    return "created";
  case VELK_CAUSE_REGISTERED:
    return "registered";
  case VELK_CAUSE_DOMAIN:
    return "domain";
  case VELK_CAUSE_FORK:
    return "fork";
  case VELK_EVENT_CAUSES:
    break;
  }
  return "?";
}

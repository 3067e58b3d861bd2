// SPDX-License-Identifier: MIT
// The three workloads of CPython's concurrency benchmark (its ccbench tool), on velk, each with
// N CPU-bound velk threads running: threads that compute and pass safepoints and never block or
// yield, so that only the tick takes the domain from them.
//
// - Throughput: the work that N such threads get done per second, against one thread's.
// - Latency: a velk thread waits for a message on a socket inside a blocking section, as any
//   velk program's I/O does, and answers it; a plain pthread outside the runtime waits until
//   the thread is ready, then sends the messages at irregular intervals and times each answer.
// - Bandwidth: a velk thread receives packets for a fixed time from its first one, one blocking
//   section per packet, as fast as a plain pthread outside the runtime sends them.
//
// The sockets are datagram socket pairs: no packet is lost, and a sender that is ahead waits.
// A bandwidth run lasts half a second, a throughput figure is five pairs of runs of 0.2 s, a
// latency figure 40 messages (under --smoke: a few hundredths of a second, 3 messages).
// The tick period is the library's (VELK_TICK_MS); the driver runs these at 50 ms and at 5 ms.
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "bench.hpp"

namespace vb {

namespace {

// Velk threads of this domain, their descriptors local roots from the first spawn to join_all.
// The calling thread holds the master lock before and after each call; LIFO with other roots.
class ThreadGroup {
public:
  explicit ThreadGroup(size_t capacity) {
    descriptors_.reserve(capacity);
    roots_.next = velk_state->local_roots;
    roots_.ntables = 1;
    roots_.nitems = 0;
    roots_.tables[0] = descriptors_.data();
    velk_state->local_roots = &roots_;
  }
  ~ThreadGroup() {
    join_all();
    velk_state->local_roots = roots_.next;
  }
  ThreadGroup(const ThreadGroup &) = delete;
  ThreadGroup &operator=(const ThreadGroup &) = delete;

  template <class F> void spawn(F body) {
    value clos = velk::closure([body](value) {
      body();
      return Val_unit;
    });
    velk::Root clos_root(clos);
    descriptors_.push_back(Val_unit);
    roots_.nitems = intnat(descriptors_.size());
    descriptors_.back() = lib.thread_new(clos);
  }
  void join_all() {
    for (value d : descriptors_)
      lib.join(d);
    descriptors_.clear();
    roots_.nitems = 0;
  }

private:
  std::vector<value> descriptors_;
  velk__roots_block roots_{};
};

// N CPU-bound velk threads: each counts units of work (64 steps of arithmetic and a safepoint)
// until told to stop.
class CpuThreads {
public:
  explicit CpuThreads(size_t n) : group_(n), units_(n) {
    for (size_t k = 0; k < n; ++k)
      group_.spawn([this, k] { units_[k].store(work(), std::memory_order_relaxed); });
  }
  // Stops the threads, joins them and returns their units.
  int64_t stop_and_join() {
    stop_.store(true, std::memory_order_relaxed);
    group_.join_all();
    int64_t total = 0;
    for (auto &u : units_)
      total += u.load(std::memory_order_relaxed);
    return total;
  }

private:
  int64_t work() {
    uint64_t x = 88172645463325252ull;
    int64_t units = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int j = 0; j < 64; ++j)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
      velk_poll();
      ++units;
    }
    benchmark::DoNotOptimize(x);
    return units;
  }

  ThreadGroup group_;
  std::atomic<bool> stop_{false};
  std::vector<std::atomic<int64_t>> units_;
};

void sleep_ns(int64_t ns) {
  timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
  nanosleep(&t, nullptr);
}

// A datagram socket pair; [0] for the velk thread, [1] for the plain pthread.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fd) != 0)
      fd[0] = fd[1] = -1;
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0)
        close(f);
  }
  bool ok() const { return fd[0] >= 0; }
};

int64_t run_seconds_ns() {
  return smoke ? 20000000 : 500000000;
}

} // namespace

// ---- Throughput ------------------------------------------------------------------------------

namespace {
// Units of work per second of n CPU-bound threads over one run.
double units_per_s(size_t n, int64_t run_ns) {
  CpuThreads cpu(n);
  const int64_t t0 = now_ns();
  {
    velk::Blocking outside;
    sleep_ns(run_ns);
  }
  const int64_t units = cpu.stop_and_join();
  return double(units) / (double(now_ns() - t0) * 1e-9);
}
} // namespace

// Pairs of runs, one thread and N threads, in alternating order so that the machine's drift
// hits both alike: relative is the median over the pairs of N threads' work over one thread's.
void BM_CC_Throughput(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  const int pairs = smoke ? 1 : 5;
  const int64_t run_ns = run_seconds_ns() * 2 / 5;
  std::vector<double> relative, rates;
  units_per_s(1, run_ns / 5); // as the peer's, whose first run is slower
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      double one = 0, many = 0;
      for (int k = 0; k < 2; ++k) {
        if ((pair + k) % 2 == 0)
          one = units_per_s(1, run_ns);
        else
          many = units_per_s(n, run_ns);
      }
      relative.push_back(many / one);
      rates.push_back(many);
    }
  }
  std::sort(relative.begin(), relative.end());
  std::sort(rates.begin(), rates.end());
  state.counters["relative"] = relative[relative.size() / 2];
  state.counters["units_per_s"] = rates[rates.size() / 2];
}

// ---- Latency ---------------------------------------------------------------------------------

namespace {

struct Message {
  int64_t sent_ns;
  int64_t stop; // 1: the last message, not answered
};

struct LatencyRun {
  int fd = -1;
  int requests = 0;
  std::vector<int64_t> samples;
  bool failed = false;

  // The plain pthread: sends each message after a pause of 2 to 12 ms (a fixed pseudo-random
  // sequence, so that the messages do not lock onto the tick's phase) and times its answer.
  static void *sender(void *arg) {
    auto *run = static_cast<LatencyRun *>(arg);
    uint64_t rnd = 12345;
    Message ready;
    if (recv(run->fd, &ready, sizeof ready, 0) != ssize_t(sizeof ready))
      run->failed = true;
    for (int i = 0; i < run->requests && !run->failed; ++i) {
      rnd = rnd * 6364136223846793005ull + 1442695040888963407ull;
      sleep_ns(2000000 + int64_t((rnd >> 33) % 10000000));
      Message m = {now_ns(), 0};
      Message back;
      if (send(run->fd, &m, sizeof m, 0) != ssize_t(sizeof m) ||
          recv(run->fd, &back, sizeof back, 0) != ssize_t(sizeof back) ||
          back.sent_ns != m.sent_ns) {
        run->failed = true;
        break;
      }
      run->samples.push_back(now_ns() - m.sent_ns);
    }
    Message last = {0, 1};
    send(run->fd, &last, sizeof last, 0);
    return nullptr;
  }
};

// The velk thread: says it is ready, then each wait for a message and each answer is a
// blocking section.
void answer_until_stop(int fd) {
  {
    Message ready = {0, 0};
    velk::Blocking io;
    send(fd, &ready, sizeof ready, 0);
  }
  for (;;) {
    Message m;
    ssize_t got;
    {
      velk::Blocking io;
      got = recv(fd, &m, sizeof m, 0);
    }
    if (got != ssize_t(sizeof m) || m.stop != 0)
      return;
    velk::Blocking io;
    send(fd, &m, sizeof m, 0);
  }
}

double quantile_ms(std::vector<int64_t> sorted, double q) {
  if (sorted.empty())
    return 0;
  std::sort(sorted.begin(), sorted.end());
  return double(sorted[std::min(size_t(q * double(sorted.size())), sorted.size() - 1)]) * 1e-6;
}

} // namespace

void BM_CC_Latency(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  SocketPair sockets;
  if (!sockets.ok()) {
    fail(state, "socketpair failed");
    return;
  }
  LatencyRun run;
  run.fd = sockets.fd[1];
  run.requests = smoke ? 3 : 40;
  for (auto _ : state) {
    // The sender first: if it cannot start, no velk thread waits for it.
    pthread_t sender;
    if (pthread_create(&sender, nullptr, LatencyRun::sender, &run) != 0) {
      fail(state, "pthread_create failed");
      break;
    }
    CpuThreads cpu(n);
    ThreadGroup responder(1);
    const int fd = sockets.fd[0];
    responder.spawn([fd] { answer_until_stop(fd); });
    {
      velk::Blocking outside;
      pthread_join(sender, nullptr);
    }
    responder.join_all();
    cpu.stop_and_join();
  }
  if (run.failed || run.samples.empty()) {
    fail(state, "a message went unanswered");
    return;
  }
  double sum = 0;
  for (int64_t s : run.samples)
    sum += double(s);
  state.counters["mean_ms"] = sum / double(run.samples.size()) * 1e-6;
  state.counters["p50_ms"] = quantile_ms(run.samples, 0.5);
  state.counters["p99_ms"] = quantile_ms(run.samples, 0.99);
  state.counters["max_ms"] = quantile_ms(run.samples, 1.0);
}

// ---- Bandwidth -------------------------------------------------------------------------------

namespace {

constexpr size_t packet_bytes = 1024;

struct BandwidthRun {
  int fd = -1;
  std::atomic<bool> stop{false};

  // The plain pthread: sends packets until told to stop. Its sends time out now and then, so
  // that it sees the stop also when the receiver has stopped reading.
  static void *sender(void *arg) {
    auto *run = static_cast<BandwidthRun *>(arg);
    timeval timeout = {0, 20000};
    setsockopt(run->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    char packet[packet_bytes] = {};
    while (!run->stop.load(std::memory_order_relaxed))
      if (send(run->fd, packet, sizeof packet, 0) < 0 && errno != EAGAIN && errno != EINTR)
        break;
    return nullptr;
  }
};

// The velk thread: one blocking section per packet, for the run's time from its first packet
// (its own start is not part of the figure); the packets after the first, and their time.
struct Received {
  int64_t packets = 0;
  int64_t ns = 0;
};
Received receive_for(int fd, int64_t run_ns) {
  char packet[packet_bytes];
  auto receive = [&] {
    velk::Blocking io;
    return recv(fd, packet, sizeof packet, 0) == ssize_t(sizeof packet);
  };
  Received r;
  if (!receive())
    return r;
  const int64_t first = now_ns();
  while (receive()) {
    ++r.packets;
    r.ns = now_ns() - first;
    if (r.ns >= run_ns)
      break;
  }
  return r;
}

} // namespace

void BM_CC_Bandwidth(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  SocketPair sockets;
  if (!sockets.ok()) {
    fail(state, "socketpair failed");
    return;
  }
  BandwidthRun run;
  run.fd = sockets.fd[1];
  Received received;
  for (auto _ : state) {
    CpuThreads cpu(n);
    pthread_t sender;
    if (pthread_create(&sender, nullptr, BandwidthRun::sender, &run) != 0) {
      fail(state, "pthread_create failed");
      break;
    }
    {
      ThreadGroup receiver(1);
      const int fd = sockets.fd[0];
      receiver.spawn([fd, &received] { received = receive_for(fd, run_seconds_ns()); });
    }
    run.stop.store(true, std::memory_order_relaxed);
    {
      velk::Blocking outside;
      pthread_join(sender, nullptr);
    }
    cpu.stop_and_join();
  }
  if (received.packets == 0) {
    fail(state, "a receive failed");
    return;
  }
  const double s = double(received.ns) * 1e-9;
  state.counters["packets_per_s"] = double(received.packets) / s;
  state.counters["mib_per_s"] = double(received.packets) * packet_bytes / s / (1 << 20);
}

} // namespace vb

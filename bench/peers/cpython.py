# SPDX-License-Identifier: MIT
"""The velk benchmarks' workloads for CPython, whose threads share one interpreter lock (the GIL).

    python3 cpython.py WORKLOAD [ARG]

Prints one JSON object per line: {"metric": name, "value": number}. The workloads:

  c-loop DIR [alone] release + re-acquire of the GIL with no work, the pair that CPython's own
                     blocking calls make (Py_BEGIN_ALLOW_THREADS, Py_END_ALLOW_THREADS), in a
                     loop in C timed inside the loop (the module velk_gil_loop that
                     bench/peers/ext/build.py built into DIR), in ns: with one other thread
                     started and idle, as velk's process always has; "alone" without it (glibc's
                     mutexes then skip their atomic operations)
  c-loop-count DIR N [alone]  the same loop N times, for callgrind (count.py) to count
  uncontended        the same release + re-acquire through ctypes: a C call through ctypes.CDLL
                     (which drops the GIL around the call) minus the same call through
                     ctypes.PyDLL (which holds it), in ns
  contended N        N threads each making GIL-dropping C calls in a loop: calls per second and
                     hand-overs of the GIL per second (a call after which another thread than
                     the last one holds the GIL), both raw and with the foreign call's own cost
                     (the same call holding the GIL, timed in the same process) taken out
  createjoin         threading.Thread start + join of a function that returns at once, in us
  idle-memory N      resident memory per thread of N started threads blocked on an Event, in bytes
  convoy SAMPLES     a thread sleeps 1 ms again and again while another spins in pure Python:
                     how long after the sleep's end it runs again, p50 / p99 / max in ms

The workloads of CPython's concurrency benchmark (ccbench), written anew from its description,
the same as velk's (bench/ccbench.cpp), each with N CPU-bound threads of pure Python running and
the switch interval set to MS milliseconds:

  cc-throughput N MS the work N threads get done per second (units of 64 arithmetic steps),
                     against one thread's: the median over five pairs of runs
  cc-latency N MS    a thread waits for a message on a socket and answers it; a separate process
                     waits until the thread is ready, then sends 40 messages at irregular
                     intervals (2 to 12 ms apart) and times each answer: mean / p50 / p99 / max
                     in ms
  cc-bandwidth N MS  a thread receives 1 KiB packets for half a second from its first one, as
                     fast as a separate process sends them: packets per second

  smoke              every workload, briefly (a check that none has rotted; no timing)
"""

import ctypes
import gc
import json
import os
import socket
import statistics
import struct
import sys
import threading
import time

LIBC = ctypes.CDLL(None)
# The same function twice: called through CDLL the GIL is released around it, through PyDLL not.
ABS_RELEASING = ctypes.CDLL(None).abs
ABS_HOLDING = ctypes.PyDLL(None).abs
for f in (ABS_RELEASING, ABS_HOLDING):
    f.argtypes = [ctypes.c_int]
    f.restype = ctypes.c_int


def emit(metric, value):
    print(json.dumps({"metric": metric, "value": value}), flush=True)


def per_call_ns(fn, calls):
    t0 = time.perf_counter_ns()
    for _ in range(calls):
        fn(-3)
    return (time.perf_counter_ns() - t0) / calls


def uncontended(calls=200_000):
    per_call_ns(ABS_RELEASING, calls // 10)  # warm up
    diffs = []
    # Alternate the two loops so that drift of the machine hits both alike.
    for i in range(9):
        if i % 2 == 0:
            released = per_call_ns(ABS_RELEASING, calls)
            held = per_call_ns(ABS_HOLDING, calls)
        else:
            held = per_call_ns(ABS_HOLDING, calls)
            released = per_call_ns(ABS_RELEASING, calls)
        diffs.append(released - held)
    diffs.sort()
    emit("uncontended_ns", diffs[len(diffs) // 2])


def c_loop_module(directory):
    sys.path.insert(0, directory)
    import velk_gil_loop  # noqa: E402 (built at bench time, found in DIR)

    return velk_gil_loop


def with_idle_thread(alone, body):
    """Runs body() with one other thread started and waiting on an Event, unless alone."""
    if alone:
        return body()
    release = threading.Event()
    idle = threading.Thread(target=release.wait)
    idle.start()
    try:
        return body()
    finally:
        release.set()
        idle.join()


def c_loop(directory, alone=False, calls=1_000_000):
    loop = c_loop_module(directory)

    def body():
        loop.release_reacquire(calls // 10)  # warm up
        return statistics.median(loop.release_reacquire(calls) for _ in range(9))

    emit("c_loop_alone_ns" if alone else "c_loop_ns", with_idle_thread(alone, body))


def c_loop_count(directory, calls, alone=False):
    loop = c_loop_module(directory)
    with_idle_thread(alone, lambda: loop.release_reacquire(calls))
    print("per=1")


def contended(threads, seconds=1.0):
    stop = False
    counts = [0] * threads
    handovers = [0] * threads
    owner = [-1]  # the thread that held the GIL at its last call's return
    start = threading.Barrier(threads + 1)

    def body(k):
        f = ABS_RELEASING
        n = h = 0
        start.wait()
        while not stop:
            for _ in range(100):
                f(-3)
                # Between two calls this thread holds the GIL: the test and the store are one turn.
                if owner[0] != k:
                    if owner[0] != -1:
                        h += 1
                    owner[0] = k
            n += 100
        counts[k] = n
        handovers[k] = h

    workers = [threading.Thread(target=body, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop = True
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - t0
    ops = sum(counts)
    # The call's own cost, paid with the GIL held, so one thread at a time: the same loop through
    # PyDLL, which does not release the GIL.
    call_ns = per_call_loop_ns(ABS_HOLDING, 200_000)
    net = max(elapsed - ops * call_ns * 1e-9, 1e-9)
    emit("contended_ops_per_s", ops / elapsed)
    emit("contended_handovers_per_s", sum(handovers) / elapsed)
    emit("contended_call_ns", call_ns)
    emit("contended_ops_per_s_net", ops / net)
    emit("contended_handovers_per_s_net", sum(handovers) / net)
    emit("contended_fairness", min(counts) / max(counts) if max(counts) else 0)


def per_call_loop_ns(fn, calls):
    """The contended loop's body, one thread, without releasing: per call, in ns."""
    owner = [-1]
    k = 0
    t0 = time.perf_counter_ns()
    for _ in range(calls // 100):
        for _ in range(100):
            fn(-3)
            if owner[0] != k:
                owner[0] = k
    return (time.perf_counter_ns() - t0) / calls


def createjoin(seconds=1.0):
    def noop():
        pass

    for _ in range(100):  # warm up
        t = threading.Thread(target=noop)
        t.start()
        t.join()
    n = 0
    t0 = time.perf_counter()
    deadline = t0 + seconds
    while time.perf_counter() < deadline:
        for _ in range(50):
            t = threading.Thread(target=noop)
            t.start()
            t.join()
        n += 50
    emit("createjoin_us", (time.perf_counter() - t0) / n * 1e6)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def idle_memory(threads):
    release = threading.Event()
    parked = threading.Semaphore(0)

    def body():
        parked.release()
        release.wait()

    workers = [threading.Thread(target=body) for _ in range(threads)]
    gc.collect()
    LIBC.malloc_trim(0)
    before = resident_bytes()
    for w in workers:
        w.start()
    for _ in range(threads):
        parked.acquire()
    after = resident_bytes()
    emit("idle_bytes_per_thread", (after - before) / threads)
    # The reading is taken. Waking ten thousand threads at once for an orderly end would have
    # them all contend for the GIL, each asking for it every switch interval, for minutes, with
    # every core busy: the process ends here instead.
    os._exit(0)


def convoy(samples):
    stop = False

    def spin():
        x = 1
        while not stop:
            x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF

    spinner = threading.Thread(target=spin)
    spinner.start()
    lat = []
    for _ in range(samples):
        t0 = time.perf_counter_ns()
        time.sleep(0.001)
        lat.append(time.perf_counter_ns() - t0 - 1_000_000)
    stop = True
    spinner.join()
    lat.sort()
    n = len(lat)
    emit("convoy_p50_ms", lat[min(n // 2, n - 1)] / 1e6)
    emit("convoy_p99_ms", lat[min(int(n * 0.99), n - 1)] / 1e6)
    emit("convoy_max_ms", lat[-1] / 1e6)


# ---- ccbench's workloads ----------------------------------------------------------------------

RUN_SECONDS = 0.5
LATENCY_REQUESTS = 40
PACKET_BYTES = 1024


class CpuThreads:
    """N threads of pure Python that count units of work from go() until stopped. Starting a
    thread waits for it to run, which takes a switch interval once another thread computes: the
    threads wait for go() so that none has computed before the caller's clock starts."""

    def __init__(self, n):
        self.stop = False
        self.started = threading.Event()
        self.units = [0] * n
        self.threads = [threading.Thread(target=self.work, args=(k,)) for k in range(n)]
        for t in self.threads:
            t.start()

    def go(self):
        self.started.set()

    def work(self, k):
        self.started.wait()
        x = 88172645463325252
        units = 0
        while not self.stop:
            for _ in range(64):
                x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
            units += 1
        self.units[k] = units

    def stop_and_join(self):
        self.stop = True
        for t in self.threads:
            t.join()
        return sum(self.units)


def units_per_s(n, seconds):
    cpu = CpuThreads(n)
    t0 = time.perf_counter()
    cpu.go()
    time.sleep(seconds)
    units = cpu.stop_and_join()
    return units / (time.perf_counter() - t0)


def cc_throughput(n, switch_ms, pairs=5):
    """Pairs of runs, one thread and N threads, in alternating order: the median over the pairs
    of N threads' work over one thread's."""
    sys.setswitchinterval(switch_ms / 1000)
    units_per_s(1, RUN_SECONDS / 5)  # warm-up: the first run of the loop is slower
    relative, rates = [], []
    for pair in range(pairs):
        one = many = 0
        for k in range(2):
            if (pair + k) % 2 == 0:
                one = units_per_s(1, RUN_SECONDS * 0.4)
            else:
                many = units_per_s(n, RUN_SECONDS * 0.4)
        relative.append(many / one)
        rates.append(many)
    emit("cc_relative", statistics.median(relative))
    emit("cc_units_per_s", statistics.median(rates))


def in_child(body):
    """Runs body() in a forked process (before any thread exists here); returns its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid


def cc_latency(n, switch_ms):
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    report_r, report_w = os.pipe()

    def sender():
        ours.close()
        rnd = 12345
        lat = []
        theirs.recv(64)  # the responder is ready
        for _ in range(LATENCY_REQUESTS):
            rnd = (rnd * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
            time.sleep((2_000_000 + (rnd >> 33) % 10_000_000) / 1e9)
            t0 = time.perf_counter_ns()
            theirs.send(struct.pack("qq", t0, 0))
            theirs.recv(64)
            lat.append(time.perf_counter_ns() - t0)
        theirs.send(struct.pack("qq", 0, 1))
        os.write(report_w, json.dumps(lat).encode())
        os.close(report_w)

    pid = in_child(sender)
    theirs.close()
    os.close(report_w)
    sys.setswitchinterval(switch_ms / 1000)
    cpu = CpuThreads(n)
    cpu.go()

    def responder():
        ours.send(struct.pack("qq", 0, 0))
        while True:
            m = ours.recv(64)
            if struct.unpack("qq", m)[1] != 0:
                return
            ours.send(m)

    r = threading.Thread(target=responder)
    r.start()
    r.join()
    cpu.stop_and_join()
    data = b""
    while chunk := os.read(report_r, 65536):
        data += chunk
    os.waitpid(pid, 0)
    lat = sorted(json.loads(data))
    k = len(lat)
    emit("cc_latency_mean_ms", sum(lat) / k / 1e6)
    emit("cc_latency_p50_ms", lat[min(k // 2, k - 1)] / 1e6)
    emit("cc_latency_p99_ms", lat[min(int(k * 0.99), k - 1)] / 1e6)
    emit("cc_latency_max_ms", lat[-1] / 1e6)


def cc_bandwidth(n, switch_ms):
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)

    def sender():
        ours.close()
        packet = bytes(PACKET_BYTES)
        try:
            while True:
                theirs.send(packet)
        except OSError:  # the receiver is gone
            pass

    pid = in_child(sender)
    theirs.close()
    sys.setswitchinterval(switch_ms / 1000)
    cpu = CpuThreads(n)
    cpu.go()
    result = [0, 1.0]

    def receiver():
        # From the first packet on: the thread's own start is not part of the figure.
        ours.recv(PACKET_BYTES)
        first = time.perf_counter()
        k = 0
        while True:
            ours.recv(PACKET_BYTES)
            k += 1
            last = time.perf_counter()
            if last >= first + RUN_SECONDS:
                break
        result[:] = [k, last - first]

    r = threading.Thread(target=receiver)
    r.start()
    r.join()
    ours.close()
    cpu.stop_and_join()
    os.waitpid(pid, 0)
    emit("cc_packets_per_s", result[0] / result[1])


def smoke():
    global RUN_SECONDS, LATENCY_REQUESTS
    RUN_SECONDS, LATENCY_REQUESTS = 0.02, 3
    uncontended(2000)
    contended(2, 0.05)
    createjoin(0.05)
    idle_memory(10)
    convoy(3)
    for interval in (5, 50):
        cc_throughput(1, interval, pairs=1)
        cc_latency(1, interval)
        cc_bandwidth(1, interval)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    workload = argv[1]
    if workload in ("c-loop", "c-loop-count"):
        alone = argv[-1] == "alone"
        rest = argv[2:-1] if alone else argv[2:]
        if workload == "c-loop":
            c_loop(rest[0], alone)
        else:
            c_loop_count(rest[0], int(rest[1]), alone)
        return 0
    args = [int(a) for a in argv[2:]]
    if workload == "uncontended":
        uncontended()
    elif workload == "contended":
        contended(*args)
    elif workload == "createjoin":
        createjoin()
    elif workload == "idle-memory":
        idle_memory(*args)
    elif workload == "convoy":
        convoy(*args)
    elif workload == "cc-throughput":
        cc_throughput(*args)
    elif workload == "cc-latency":
        cc_latency(*args)
    elif workload == "cc-bandwidth":
        cc_bandwidth(*args)
    elif workload == "smoke":
        smoke()
    elif workload == "version":
        emit("version", sys.version.split()[0])
    else:
        print(f"unknown workload {workload}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

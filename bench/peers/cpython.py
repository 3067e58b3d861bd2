"""The velk benchmarks' workloads for CPython, whose threads share one interpreter lock (the GIL).

    python3 cpython.py WORKLOAD [ARG]

Prints one JSON object per line: {"metric": name, "value": number}. The workloads:

  uncontended        release + re-acquire of the GIL with no work: a C call through ctypes.CDLL
                     (which drops the GIL around the call) minus the same call through
                     ctypes.PyDLL (which holds it), in ns
  contended N        N threads each making GIL-dropping C calls in a loop: calls per second
  createjoin         threading.Thread start + join of a function that returns at once, in us
  idle-memory N      resident memory per thread of N started threads blocked on an Event, in bytes
  convoy SAMPLES     a thread sleeps 1 ms again and again while another spins in pure Python:
                     how long after the sleep's end it runs again, p50 / p99 / max in ms
"""

import ctypes
import gc
import json
import os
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


def uncontended():
    calls = 200_000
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


def contended(threads, seconds=1.0):
    stop = False
    counts = [0] * threads
    start = threading.Barrier(threads + 1)

    def body(k):
        f = ABS_RELEASING
        n = 0
        start.wait()
        while not stop:
            for _ in range(100):
                f(-3)
            n += 100
        counts[k] = n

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
    emit("contended_ops_per_s", sum(counts) / elapsed)
    emit("contended_fairness", min(counts) / max(counts) if max(counts) else 0)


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
    release.set()
    for w in workers:
        w.join()
    emit("idle_bytes_per_thread", (after - before) / threads)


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


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    workload, args = argv[1], [int(a) for a in argv[2:]]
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
    elif workload == "version":
        emit("version", sys.version.split()[0])
    else:
        print(f"unknown workload {workload}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

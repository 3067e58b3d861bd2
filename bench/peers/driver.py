# SPDX-License-Identifier: MIT
"""Runs velk's benchmarks and the same workloads on CPython and Ruby, interleaved, several rounds,
and prints two markdown tables: velk against its limits and the peers (workload, velk, limit,
velk/limit, CPython, Ruby, velk/best peer; each limit on a row of its own under its workload),
and the workloads of CPython's concurrency benchmark (ccbench) at velk's two tick periods and
CPython's two switch intervals.

    python3 driver.py --velk-bench build/default/bench/velk_bench [--rounds 5] [--cpus LIST]
                      [--out FILE]

Each round runs the three in a rotated order (velk first in round 1, CPython first in round 2,
...), so that drift of this shared machine does not always favour the same one. Memory is read
in a fresh process for each reading (velk_bench does so itself). Every cell is the median over
the rounds with the minimum and maximum in brackets; ratios are taken within each round (both
figures from the same run) and then summarised the same way. A tool that is missing or fails
leaves its column empty; the velk columns are always filled.

Every process of the run is pinned to the same CPUs (taskset; --cpus, by default the last two
this process may use, away from the first ones where other work and CI runs tend to be pinned).
The peers' uncontended release + re-acquire is a loop in C of the same pair their own blocking
calls make (bench/peers/ext/, built here against the headers of the interpreter that runs it),
timed inside the loop; a third table gives its instructions and atomic read-modify-writes
beside velk's, counted by callgrind (bench/counted/count.py), which do not move with the load.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "counted"))
import count  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "ext"))
import build as build_ext  # noqa: E402

# Every command of the run, velk's and the peers', is prefixed with this (taskset -c CPUS).
PIN = []
# Benchmarks of velk_bench that failed in some round, by name: their error message.
ERRORS = {}

# velk_bench runs: everything but the ccbench workloads in one process (the memory benchmarks
# start a fresh process per reading themselves), then the ccbench workloads once per tick period.
VELK_MAIN_FILTER = "-^BM_CC_"  # Google Benchmark: a leading - excludes
VELK_CC_FILTER = "^BM_CC_"
# The tick periods of the ccbench rows (ms): velk's default, and CPython's default switch interval.
TICKS = [50, 5]
CC_THREADS = range(0, 5)

PEER_WORKLOADS = [
    ["uncontended"],
    ["contended", "2"],
    ["contended", "4"],
    ["createjoin"],
    ["idle-memory", "1000"],
    ["idle-memory", "10000"],
]


def log(msg):
    print(f"bench-peers: {msg}", file=sys.stderr, flush=True)


def run(cmd, timeout, env=None, failure_ok=False):
    """The command's output, or None if it could not run (or failed, unless failure_ok)."""
    try:
        p = subprocess.run(PIN + cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except (OSError, subprocess.TimeoutExpired) as e:
        log(f"{' '.join(cmd)}: {e}")
        return None
    if p.returncode != 0:
        log(f"{' '.join(cmd)} exited with {p.returncode}: {p.stderr.strip()[-500:]}")
        if not failure_ok:
            return None
    return p.stdout


# ---- velk -----------------------------------------------------------------------------------

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def velk_run(bench, bench_filter, extra, env=None, prefix=""):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    try:
        cmd = [bench, f"--benchmark_filter={bench_filter}", f"--benchmark_out={out}",
               "--benchmark_out_format=json"] + extra
        # A benchmark that failed (the system refused threads, say) fails the run, but the
        # others' figures are in the file all the same.
        if run(cmd, timeout=1200, env=env, failure_ok=True) is None:
            return {}
        try:
            with open(out) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return {}
    finally:
        os.unlink(out)
    metrics = {}
    for b in data.get("benchmarks", []):
        # A fixed iteration count shows in the name; the table keys do without it.
        name = "/".join(p for p in b["name"].split("/") if not p.startswith("iterations:"))
        name = prefix + name
        if b.get("error_occurred"):
            log(f"{b['name']}: {b.get('error_message')}")
            ERRORS[name] = b.get("error_message") or "failed"
            continue
        metrics[f"{name}:time_ns"] = b["real_time"] * TO_NS[b.get("time_unit", "ns")]
        for key, v in b.items():
            if isinstance(v, (int, float)) and key not in (
                    "real_time", "cpu_time", "iterations", "repetitions", "repetition_index",
                    "threads", "family_index", "per_family_instance_index"):
                metrics[f"{name}:{key}"] = float(v)
    return metrics


def velk_round(bench, samples, min_time):
    metrics = velk_run(bench, VELK_MAIN_FILTER, [f"--benchmark_min_time={min_time}"])
    for tick in TICKS:
        env = dict(os.environ, VELK_TICK_MS=str(tick))
        metrics.update(velk_run(bench, VELK_CC_FILTER, [], env=env, prefix=f"tick{tick}:"))
    return metrics


# ---- peers ----------------------------------------------------------------------------------


def cc_workloads():
    out = []
    for interval in TICKS:
        out += [["cc-throughput", str(n), str(interval)] for n in CC_THREADS if n > 0]
        out += [["cc-latency", str(n), str(interval)] for n in CC_THREADS]
        out += [["cc-bandwidth", str(n), str(interval)] for n in CC_THREADS]
    return out


def peer_round(cmd, samples, with_cc, ext_dir):
    metrics = {}
    loops = [["c-loop", ext_dir], ["c-loop", ext_dir, "alone"]] if ext_dir else []
    workloads = (loops + PEER_WORKLOADS + [["convoy", str(samples)]] +
                 (cc_workloads() if with_cc else []))
    for workload in workloads:
        out = run(cmd + workload, timeout=600)
        if out is None:
            continue
        if workload[0].startswith("cc-"):
            # Keyed as velk's: tickMS:metric/N.
            prefix, suffix = f"tick{workload[2]}:", "/" + workload[1]
        else:
            prefix = ""
            suffix = "/" + workload[1] if workload[0] in ("contended", "idle-memory") else ""
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("{"):
                m = json.loads(line)
                metrics[prefix + m["metric"] + suffix] = float(m["value"])
    return metrics


def peer_version(cmd):
    out = run(cmd + ["version"], timeout=60)
    if out:
        for line in out.splitlines():
            if line.startswith("{"):
                return json.loads(line)["value"]
    return None


# ---- the table ------------------------------------------------------------------------------


class Row:
    """One workload. Each source is a metric key, ("-", a, b) for the difference of two or
    ("/", a, b) for their quotient; scale converts velk's figures to the row's unit, peer_scale
    the peers'. limits: (name, key) pairs, each shown on a row of its own under the workload,
    with velk over it."""

    def __init__(self, title, velk, limits=(), cpython=None, ruby=None, scale=1.0,
                 peer_scale=1.0, higher_is_better=False, ratios=True):
        self.title = title
        self.velk, self.limits, self.cpython, self.ruby = velk, limits, cpython, ruby
        self.scale = scale
        self.peer_scale = peer_scale
        self.higher_is_better = higher_is_better
        self.ratios = ratios


def lookup(metrics, key):
    if isinstance(key, tuple):
        a, b = lookup(metrics, key[1]), lookup(metrics, key[2])
        if a is None or b is None:
            return None
        if key[0] == "-":
            return a - b
        return a / b if b else None
    return metrics.get(key)


KIB = 1 / 1024
CONDVAR = "condvar lock (the master lock's shape)"
NESTED = "two nested condvar locks (the master lock with the domain lock)"
CAS = "compare-and-swap lock, futex waits (the floor)"


def lock_limits(workload, suffix=""):
    return [(CONDVAR, f"BM_Limit_CondvarLock_{workload}{suffix}"),
            (NESTED, f"BM_Limit_NestedCondvarLocks_{workload}{suffix}"),
            (CAS, f"BM_Limit_CasLock_{workload}{suffix}")]


def contended_rows(n):
    return [
        Row(f"Contended, {n} threads: operations/s (higher is better; peers: their foreign "
            "call's cost taken out)",
            f"BM_BlockingSection_Contended/threads:{n}:ops_per_s",
            lock_limits("Contended", f"/threads:{n}:ops_per_s"),
            f"contended_ops_per_s_net/{n}", f"contended_ops_per_s_net/{n}",
            higher_is_better=True),
        Row(f"Contended, {n} threads: hand-overs/s (a take from another thread; higher is "
            "better)",
            f"BM_BlockingSection_Contended/threads:{n}:handovers_per_s",
            lock_limits("Contended", f"/threads:{n}:handovers_per_s"),
            f"contended_handovers_per_s_net/{n}", f"contended_handovers_per_s_net/{n}",
            higher_is_better=True),
        Row(f"Contended, {n} threads: share of operations that are hand-overs",
            f"BM_BlockingSection_Contended/threads:{n}:handover_share",
            lock_limits("Contended", f"/threads:{n}:handover_share"),
            ("/", f"contended_handovers_per_s/{n}", f"contended_ops_per_s/{n}"),
            ("/", f"contended_handovers_per_s/{n}", f"contended_ops_per_s/{n}"), ratios=False),
        Row(f"Contended, {n} threads: split, least / most served (1 = even)",
            f"BM_BlockingSection_Contended/threads:{n}:fairness",
            lock_limits("Contended", f"/threads:{n}:fairness"), f"contended_fairness/{n}",
            f"contended_fairness/{n}", ratios=False),
    ]


ROWS = [
    Row("Blocking section, uncontended: release + re-acquire, in a loop in C (ns; velk takes two "
        "locks, the master lock and under it the domain lock, CPython and Ruby one; each process "
        "with one other thread, velk's backup thread, the peers' an idle thread)",
        "BM_BlockingSection_Uncontended:time_ns", lock_limits("Uncontended", ":time_ns"),
        "c_loop_ns", "c_loop_ns"),
    Row("↳ the peers alone in their process (glibc's mutexes then skip their atomic operations) "
        "(ns)", None, cpython="c_loop_alone_ns", ruby="c_loop_alone_ns", ratios=False),
    Row("↳ the peers through their foreign-call layer: a call through ctypes.CDLL less one "
        "through ctypes.PyDLL, through Fiddle without the GVL less one with it (ns)", None,
        cpython="uncontended_ns", ruby="uncontended_ns", ratios=False),
    Row("↳ of which the runtime's calls (hooks that make only those) (ns)",
        "BM_RuntimeOnly_BlockingSection:time_ns"),
    Row("↳ of which the library's own (the difference) (ns)",
        ("-", "BM_BlockingSection_Uncontended:time_ns", "BM_RuntimeOnly_BlockingSection:time_ns"),
        [(CONDVAR, "BM_Limit_CondvarLock_Uncontended:time_ns")]),
    Row("Yield, nobody waiting (ns)", "BM_Yield_NoWaiter:time_ns"),
    Row("Tick interrupt consumed, nobody waiting (ns)", "BM_Interrupt_NoWaiter:time_ns"),
    Row("Yield hand-over, per hand-over (ns)", "BM_Yield_Handover:ns_per_handover",
        [(CONDVAR, "BM_Limit_CondvarPingPong:ns_per_handover"),
         (NESTED, "BM_Limit_NestedCondvarPingPong:ns_per_handover"),
         ("a futex word passed back and forth (the floor)",
          "BM_Limit_FutexPingPong:ns_per_handover")]),
    *contended_rows(2),
    *contended_rows(4),
    Row("Peers' foreign call, taken out of their contended figures (ns per call)", None,
        cpython="contended_call_ns/2", ruby="contended_call_ns/2", ratios=False),
    Row("Thread create + join (us)", "BM_CreateJoin:time_ns",
        [("pthread_create + pthread_join", "BM_Limit_PthreadCreateJoin:time_ns"),
         ("detached pthread that triggers an event, as velk's threads end",
          "BM_Limit_DetachedPthreadEvent:time_ns")],
        "createjoin_us", "createjoin_us", scale=1e-3),
    Row("↳ of which the runtime's part (stack, profiler, signal stack) + OS thread (us)",
        "BM_RuntimeOnly_CreateJoin:time_ns",
        [("pthread_create + pthread_join", "BM_Limit_PthreadCreateJoin:time_ns")], scale=1e-3),
    Row("Domain spawn + join, its body creates and joins one thread (us)",
        "BM_DomainSpawnJoin/1:time_ns",
        [("the same domain creating no thread", "BM_DomainSpawnJoin/0:time_ns"),
         ("a domain whose body creates and joins two bare pthreads (the thread and its tick "
          "thread)", "BM_Limit_DomainWithTwoPthreads:time_ns")], scale=1e-3),
    Row("↳ of which the tick thread's start and stop (a thread's create + join, then "
        "velk_thread_cleanup, less create + join) (us)",
        ("-", "BM_TickThreadStartStop:time_ns", "BM_CreateJoin:time_ns"),
        [("pthread_create + pthread_join", "BM_Limit_PthreadCreateJoin:time_ns")], scale=1e-3),
    Row("Root scan, per record, 1 record (ns)", "BM_RootScan/1:ns_per_record"),
    Row("Root scan, per record, 100 records (ns)", "BM_RootScan/100:ns_per_record"),
    Row("Root scan, per record, 10,000 records (ns)", "BM_RootScan/10000:ns_per_record"),
    Row("Root scan, per record, 30,000 re-created records (made after as many threads ended, "
        "in another order) (ns)", "BM_RootScan_Recreated/30000:ns_per_record"),
    Row("Tick overhead on a busy thread, measured (% of its CPU time)",
        "BM_TickOverhead:slowdown_pct"),
    Row("Tick overhead on a busy thread, modelled (%)", "BM_TickOverhead:model_pct"),
    Row("Idle thread memory, 1,000 threads (KiB resident per thread)",
        "BM_IdleThreadMemory/1000:bytes_per_thread",
        [("bare pthreads", "BM_Limit_IdlePthreadMemory/1000:bytes_per_thread")],
        "idle_bytes_per_thread/1000", "idle_bytes_per_thread/1000", scale=KIB, peer_scale=KIB),
    Row("Idle thread memory, 10,000 threads (KiB resident per thread)",
        "BM_IdleThreadMemory/10000:bytes_per_thread",
        [("bare pthreads", "BM_Limit_IdlePthreadMemory/10000:bytes_per_thread")],
        "idle_bytes_per_thread/10000", "idle_bytes_per_thread/10000", scale=KIB,
        peer_scale=KIB),
    Row("Convoy: wake from a 1 ms sleep beside a spinning thread, p50 (ms)",
        "BM_ConvoyLatency:p50_ms", (), "convoy_p50_ms", "convoy_p50_ms"),
    Row("Convoy: same, p99 (ms)", "BM_ConvoyLatency:p99_ms", (), "convoy_p99_ms",
        "convoy_p99_ms"),
]


def series(rounds, tool, key, scale=1.0):
    if key is None:
        return [None] * len(rounds)
    out = []
    for r in rounds:
        v = lookup(r.get(tool, {}), key)
        out.append(None if v is None else v * scale)
    return out


def fmt(x):
    if x is None:
        return "—"
    a = abs(x)
    if a >= 1e6:
        return f"{x / 1e6:.2f}M"
    if a >= 1000:
        return f"{x:,.0f}"
    if a >= 100:
        return f"{x:.0f}"
    if a >= 10:
        return f"{x:.1f}"
    if a >= 1:
        return f"{x:.2f}"
    return f"{x:.3f}"


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return "—"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt(med)
    return f"{fmt(med)} ({fmt(min(values))}–{fmt(max(values))})"


def ratio_summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return "—"
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.2f}x"
    return f"{med:.2f}x ({min(values):.2f}–{max(values):.2f})"


def ratios(nums, dens, higher_is_better=False, dens2=None):
    """Per round: num / den, or num over the better of den and dens2 where both exist."""
    out = []
    for i, v in enumerate(nums):
        cands = [d for d in (dens[i], dens2[i] if dens2 else None) if d]
        if v is None or not cands:
            continue
        out.append(v / (max(cands) if higher_is_better else min(cands)))
    return out


def table(rounds, have):
    lines = [
        "| Workload | velk | limit | velk/limit | CPython | Ruby | velk/best peer |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in ROWS:
        velk = series(rounds, "velk", row.velk, row.scale)
        cpy = series(rounds, "cpython", row.cpython if have["cpython"] else None, row.peer_scale)
        rb = series(rounds, "ruby", row.ruby if have["ruby"] else None, row.peer_scale)
        vs_peer = ratios(velk, cpy, row.higher_is_better, rb) if row.ratios else []
        velk_cell = summary(velk) if row.velk else ""
        if velk_cell == "—" and isinstance(row.velk, str):
            failed = ERRORS.get(row.velk.split(":")[0])
            if failed:
                velk_cell = f"not run here: {failed}"
        lines.append("| " + " | ".join([
            row.title,
            velk_cell,
            "",
            "",
            summary(cpy) if have["cpython"] or row.cpython is None else "n/a",
            summary(rb) if have["ruby"] or row.ruby is None else "n/a",
            ratio_summary(vs_peer) if row.ratios else "",
        ]) + " |")
        for name, key in row.limits:
            limit = series(rounds, "velk", key, row.scale)
            vs_limit = ratios(velk, limit) if row.ratios else []
            lines.append("| " + " | ".join([
                f"↳ limit: {name}", "", summary(limit),
                ratio_summary(vs_limit) if row.ratios else "", "", "", "",
            ]) + " |")
    return "\n".join(lines)


# The ccbench table: per workload and N, velk at each tick period and CPython at each switch
# interval, with velk over CPython at the same period. Keys are tickMS:metric/N for both.
CC_ROWS = [
    ("Throughput against one thread (higher is better)", range(1, 5),
     lambda n, t: f"tick{t}:BM_CC_Throughput/{n}:relative",
     lambda n, t: f"tick{t}:cc_relative/{n}", True),
    ("Latency of an answer on a socket, mean (ms)", CC_THREADS,
     lambda n, t: f"tick{t}:BM_CC_Latency/{n}:mean_ms",
     lambda n, t: f"tick{t}:cc_latency_mean_ms/{n}", False),
    ("Latency, p99 (ms)", CC_THREADS,
     lambda n, t: f"tick{t}:BM_CC_Latency/{n}:p99_ms",
     lambda n, t: f"tick{t}:cc_latency_p99_ms/{n}", False),
    ("Bandwidth of a thread receiving 1 KiB packets (packets/s, higher is better)", CC_THREADS,
     lambda n, t: f"tick{t}:BM_CC_Bandwidth/{n}:packets_per_s",
     lambda n, t: f"tick{t}:cc_packets_per_s/{n}", True),
]


def cc_table(rounds, have):
    head = ["Workload", "CPU threads"]
    for t in TICKS:
        head += [f"velk, {t} ms tick", f"CPython, {t} ms switch interval", f"velk/CPython at {t} ms"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for title, threads, velk_key, cpy_key, higher in CC_ROWS:
        for n in threads:
            cells = [title, str(n)]
            for t in TICKS:
                velk = series(rounds, "velk", velk_key(n, t))
                cpy = series(rounds, "cpython", cpy_key(n, t) if have["cpython"] else None)
                cells += [summary(velk), summary(cpy) if have["cpython"] else "n/a",
                          ratio_summary(ratios(velk, cpy))]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def instruction_counts(counted, tools, ext_dirs):
    """Per release + re-acquire, callgrind: {column: (instructions, atomics)} or a reason."""
    out = {}
    jobs = []
    if os.access(counted, os.X_OK):
        jobs.append(("velk", [counted, "enter-leave", "{n}"], "measured"))
    else:
        out["velk"] = f"no {counted}"
    for tool, script in (("cpython", "cpython.py"), ("ruby", "ruby.rb")):
        if tool in ext_dirs:
            cmd = [tools[tool][0], os.path.join(HERE, script), "c-loop-count", ext_dirs[tool], "{n}"]
            jobs.append((tool, cmd, "velk_peer_measured"))
            jobs.append((tool + " alone", cmd + ["alone"], "velk_peer_measured"))
    if shutil.which("valgrind") is None:
        return {name: "valgrind is not installed" for name, _, _ in jobs} | out
    for name, cmd, toggle in jobs:
        log(f"counting instructions: {name}")
        try:
            r = count.count(cmd, 2000, toggle)
            out[name] = (r["instructions"], r["atomics"])
        except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
            out[name] = str(e).splitlines()[0]
    return out


def counts_table(counts, why_not, tools):
    columns = [("velk", "velk"), ("cpython", "CPython"), ("cpython alone", "CPython alone"),
               ("ruby", "Ruby"), ("ruby alone", "Ruby alone")]
    head = "| Per release + re-acquire (callgrind, bench/counted/count.py) | " + " | ".join(
        title for _, title in columns) + " |"

    def cell(name, index):
        v = counts.get(name)
        base = name.split()[0]
        if v is None:
            if base != "velk" and tools.get(base) is None:
                return "n/a (no interpreter)"
            return f"n/a ({why_not.get(base, 'not counted')})"
        if isinstance(v, str):
            return f"n/a ({v})"
        return f"{v[index]:.0f}" if index == 0 else f"{v[index]:.2f}"

    rows = [("instructions", 0), ("atomic read-modify-writes", 1)]
    lines = ["Instructions and atomic read-modify-writes of one uncontended release + re-acquire "
             "(velk: `velk_counted enter-leave`; the peers: their C loop, with one idle thread "
             "and alone):", "", head, "|---|" + "---|" * len(columns)]
    for title, index in rows:
        lines.append(f"| {title} | " + " | ".join(cell(n, index) for n, _ in columns) + " |")
    lines.append("| locks taken and given back | 2 (master lock, domain lock) | 1 (the GIL) | 1 | "
                 "1 (the GVL) | 1 |")
    return "\n".join(lines)


def machine():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--velk-bench", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--samples", type=int, default=100, help="convoy samples per round")
    ap.add_argument("--min-time", default="0.3", help="velk_bench --benchmark_min_time")
    ap.add_argument("--out", help="also write the table (with its header) to this file")
    ap.add_argument("--cpus", help="taskset CPU list for every process of the run (default: "
                    "the last two this process may use; 'none' pins nothing)")
    ap.add_argument("--counted", help="velk_counted, for the instruction counts (default: "
                    "bench/counted/velk_counted beside velk_bench's directory)")
    args = ap.parse_args()

    cpus = args.cpus or ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[-2:])
    if cpus != "none" and shutil.which("taskset"):
        PIN[:] = ["taskset", "-c", cpus]
    # Debian's interpreter and the headers it was built with, whatever is first on PATH.
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    ruby = "/usr/bin/ruby" if os.access("/usr/bin/ruby", os.X_OK) else shutil.which("ruby")
    tools = {
        "velk": None,
        "cpython": [python, os.path.join(HERE, "cpython.py")],
        "ruby": [ruby, os.path.join(HERE, "ruby.rb")] if ruby else None,
    }
    versions = {}
    for tool in ("cpython", "ruby"):
        if tools[tool]:
            versions[tool] = peer_version(tools[tool])
            if versions[tool] is None:
                tools[tool] = None
    if tools["ruby"] is None:
        log("no working ruby: the Ruby column stays empty")

    bench_dir = os.path.dirname(os.path.abspath(args.velk_bench))
    ext_dirs, why_not = {}, {}
    for tool, kind in (("cpython", "python"), ("ruby", "ruby")):
        if tools[tool]:
            try:
                build_ext.build(kind, tools[tool][0], os.path.join(bench_dir, "peers-ext"))
                ext_dirs[tool] = os.path.join(bench_dir, "peers-ext")
            except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
                why_not[tool] = str(e).splitlines()[0]
                log(f"{tool}: its C loop could not be built ({why_not[tool]}): its rows say so")
    counted = args.counted or os.path.join(bench_dir, "counted", "velk_counted")
    counts = instruction_counts(counted, tools, ext_dirs)

    load_before = os.getloadavg()[0]
    rounds = []
    order = ["velk", "cpython", "ruby"]
    for i in range(args.rounds):
        this_round = {}
        rotated = order[i % 3:] + order[:i % 3]
        for tool in rotated:
            log(f"round {i + 1}/{args.rounds}: {tool}")
            if tool == "velk":
                this_round[tool] = velk_round(args.velk_bench, args.samples, args.min_time)
            elif tools[tool]:
                this_round[tool] = peer_round(tools[tool], args.samples, tool == "cpython",
                                              ext_dirs.get(tool))
            else:
                this_round[tool] = {}
        rounds.append(this_round)

    have = {"velk": True, "cpython": tools["cpython"] is not None,
            "ruby": tools["ruby"] is not None}
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = f"load average {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end"
    header = [
        f"Run of {now} on {os.cpu_count()} cores ({machine()}, {load}), "
        f"Linux {platform.release()}; "
        f"CPython {versions.get('cpython') or 'n/a'}, Ruby {versions.get('ruby') or 'n/a'}; "
        f"{args.rounds} rounds, interleaved, every process pinned to CPUs "
        f"{cpus if PIN else 'none'}. Each cell: median (min–max) over the rounds; "
        "ratios are taken within each round. Times: lower is better, unless the row says so. "
        "This is a shared virtual machine: figures are noisy and are best read as ratios.",
        "",
    ]
    text = ("\n".join(header) + "\n" + table(rounds, have) + "\n\n" +
            "The workloads of CPython's concurrency benchmark (ccbench), with N CPU-bound "
            "threads running; velk at its default tick (50 ms) and at VELK_TICK_MS=5, CPython at "
            "its default switch interval (5 ms) and at 50 ms:\n\n" + cc_table(rounds, have) +
            "\n\n" + counts_table(counts, why_not, tools) + "\n")
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

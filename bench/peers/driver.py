"""Runs velk's benchmarks and the same workloads on CPython and Ruby, interleaved, several rounds,
and prints one table: workload, velk, limit, velk/limit, CPython, Ruby, velk/best peer.

    python3 driver.py --velk-bench build/default/bench/velk_bench [--rounds 5] [--out FILE]

Each round runs the three in a rotated order (velk first in round 1, CPython first in round 2,
...), so that drift of this shared machine does not always favour the same one. Memory is read
in a fresh process for each measurement. Every cell is the median over the rounds with the
minimum and maximum in brackets; ratios are taken within each round (both figures from the
same run) and then summarised the same way. A tool that is missing or fails leaves its column
empty; the velk columns are always filled.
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

# velk_bench runs: the fast benchmarks in one process, each memory reading in its own.
VELK_MAIN_FILTER = (
    "^BM_(BlockingSection_|Limit_CondvarLock_|RuntimeOnly_|Yield_|Interrupt_|"
    "Limit_CondvarPingPong|CreateJoin|Limit_PthreadCreateJoin|RootScan|TickOverhead|"
    "ConvoyLatency)"
)
VELK_MEMORY_RUNS = [
    "BM_IdleThreadMemory/1000",
    "BM_IdleThreadMemory/10000",
    "BM_Limit_IdlePthreadMemory/1000",
    "BM_Limit_IdlePthreadMemory/10000",
]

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


def run(cmd, timeout):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as e:
        log(f"{' '.join(cmd)}: {e}")
        return None
    if p.returncode != 0:
        log(f"{' '.join(cmd)} exited with {p.returncode}: {p.stderr.strip()[-500:]}")
        return None
    return p.stdout


# ---- velk -----------------------------------------------------------------------------------

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def velk_run(bench, bench_filter, extra):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    try:
        cmd = [bench, f"--benchmark_filter={bench_filter}", f"--benchmark_out={out}",
               "--benchmark_out_format=json"] + extra
        if run(cmd, timeout=1200) is None:
            return {}
        with open(out) as f:
            data = json.load(f)
    finally:
        os.unlink(out)
    metrics = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            log(f"{b['name']}: {b.get('error_message')}")
            continue
        # A fixed iteration count shows in the name; the table keys do without it.
        name = "/".join(p for p in b["name"].split("/") if not p.startswith("iterations:"))
        metrics[f"{name}:time_ns"] = b["real_time"] * TO_NS[b.get("time_unit", "ns")]
        for key, v in b.items():
            if isinstance(v, (int, float)) and key not in (
                    "real_time", "cpu_time", "iterations", "repetitions", "repetition_index",
                    "threads", "family_index", "per_family_instance_index"):
                metrics[f"{name}:{key}"] = float(v)
    return metrics


def velk_round(bench, samples, min_time):
    extra = [f"--benchmark_min_time={min_time}"]
    metrics = velk_run(bench, VELK_MAIN_FILTER, extra)
    for name in VELK_MEMORY_RUNS:
        metrics.update(velk_run(bench, f"^{name}$", []))
    return metrics


# ---- peers ----------------------------------------------------------------------------------


def peer_round(cmd, samples):
    metrics = {}
    for workload in PEER_WORKLOADS + [["convoy", str(samples)]]:
        out = run(cmd + workload, timeout=600)
        if out is None:
            continue
        suffix = "/" + workload[1] if workload[0] in ("contended", "idle-memory") else ""
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("{"):
                m = json.loads(line)
                metrics[m["metric"] + suffix] = float(m["value"])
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
    """One workload. Each source is a metric key, or ("-", a, b) for the difference of two;
    scale converts velk's figures to the row's unit, peer_scale the peers'."""

    def __init__(self, title, velk, limit=None, cpython=None, ruby=None, scale=1.0,
                 peer_scale=1.0, higher_is_better=False, ratios=True):
        self.title = title
        self.velk, self.limit, self.cpython, self.ruby = velk, limit, cpython, ruby
        self.scale = scale
        self.peer_scale = peer_scale
        self.higher_is_better = higher_is_better
        self.ratios = ratios


def lookup(metrics, key):
    if isinstance(key, tuple):
        a, b = lookup(metrics, key[1]), lookup(metrics, key[2])
        return None if a is None or b is None else a - b
    return metrics.get(key)


KIB = 1 / 1024
ROWS = [
    Row("Blocking section, uncontended: release + re-acquire (ns)",
        "BM_BlockingSection_Uncontended:time_ns", "BM_Limit_CondvarLock_Uncontended:time_ns",
        "uncontended_ns", "uncontended_ns"),
    Row("↳ of which the runtime's calls (hooks that make only those) (ns)",
        "BM_RuntimeOnly_BlockingSection:time_ns", "BM_Limit_CondvarLock_Uncontended:time_ns"),
    Row("↳ of which the library's own (the difference) (ns)",
        ("-", "BM_BlockingSection_Uncontended:time_ns", "BM_RuntimeOnly_BlockingSection:time_ns"),
        "BM_Limit_CondvarLock_Uncontended:time_ns"),
    Row("Yield, nobody waiting (ns)", "BM_Yield_NoWaiter:time_ns"),
    Row("Tick interrupt consumed, nobody waiting (ns)", "BM_Interrupt_NoWaiter:time_ns"),
    Row("Yield hand-over, per hand-over (ns)", "BM_Yield_Handover:ns_per_handover",
        "BM_Limit_CondvarPingPong:ns_per_handover"),
    Row("Contended, 2 threads (operations/s, higher is better)",
        "BM_BlockingSection_Contended/threads:2:ops_per_s",
        "BM_Limit_CondvarLock_Contended/threads:2:ops_per_s", "contended_ops_per_s/2",
        "contended_ops_per_s/2", higher_is_better=True),
    Row("Contended, 4 threads (operations/s, higher is better)",
        "BM_BlockingSection_Contended/threads:4:ops_per_s",
        "BM_Limit_CondvarLock_Contended/threads:4:ops_per_s", "contended_ops_per_s/4",
        "contended_ops_per_s/4", higher_is_better=True),
    Row("Contended, 2 threads: split, least / most served (1 = even)",
        "BM_BlockingSection_Contended/threads:2:fairness",
        "BM_Limit_CondvarLock_Contended/threads:2:fairness", "contended_fairness/2",
        "contended_fairness/2", ratios=False),
    Row("Contended, 4 threads: split, least / most served (1 = even)",
        "BM_BlockingSection_Contended/threads:4:fairness",
        "BM_Limit_CondvarLock_Contended/threads:4:fairness", "contended_fairness/4",
        "contended_fairness/4", ratios=False),
    Row("Thread create + join (us)", "BM_CreateJoin:time_ns", "BM_Limit_PthreadCreateJoin:time_ns",
        "createjoin_us", "createjoin_us", scale=1e-3),
    Row("↳ of which the runtime's part (stack, profiler, signal stack) + OS thread (us)",
        "BM_RuntimeOnly_CreateJoin:time_ns", "BM_Limit_PthreadCreateJoin:time_ns", scale=1e-3),
    Row("Root scan, per record, 1 record (ns)", "BM_RootScan/1:ns_per_record"),
    Row("Root scan, per record, 100 records (ns)", "BM_RootScan/100:ns_per_record"),
    Row("Root scan, per record, 10,000 records (ns)", "BM_RootScan/10000:ns_per_record"),
    Row("Tick overhead on a busy thread, measured (% of its CPU time)",
        "BM_TickOverhead:slowdown_pct"),
    Row("Tick overhead on a busy thread, modelled (%)", "BM_TickOverhead:model_pct"),
    Row("Idle thread memory, 1,000 threads (KiB resident per thread)",
        "BM_IdleThreadMemory/1000:bytes_per_thread",
        "BM_Limit_IdlePthreadMemory/1000:bytes_per_thread", "idle_bytes_per_thread/1000",
        "idle_bytes_per_thread/1000", scale=KIB, peer_scale=KIB),
    Row("Idle thread memory, 10,000 threads (KiB resident per thread)",
        "BM_IdleThreadMemory/10000:bytes_per_thread",
        "BM_Limit_IdlePthreadMemory/10000:bytes_per_thread", "idle_bytes_per_thread/10000",
        "idle_bytes_per_thread/10000", scale=KIB, peer_scale=KIB),
    Row("Convoy: wake from a 1 ms sleep beside a spinning thread, p50 (ms)",
        "BM_ConvoyLatency:p50_ms", None, "convoy_p50_ms", "convoy_p50_ms"),
    Row("Convoy: same, p99 (ms)", "BM_ConvoyLatency:p99_ms", None, "convoy_p99_ms",
        "convoy_p99_ms"),
]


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


def table(rounds, have):
    lines = [
        "| Workload | velk | limit | velk/limit | CPython | Ruby | velk/best peer |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in ROWS:
        def series(tool, key):
            if key is None or not have[tool]:
                return [None] * len(rounds)
            scale = row.scale if tool == "velk" else row.peer_scale
            out = []
            for r in rounds:
                v = lookup(r[tool], key)
                out.append(None if v is None else v * scale)
            return out

        velk = series("velk", row.velk)
        limit = series("velk", row.limit)
        cpy = series("cpython", row.cpython)
        rb = series("ruby", row.ruby)
        vs_limit, vs_peer = [], []
        for v, lim, c, r in zip(velk, limit, cpy, rb):
            if v is None or not row.ratios:
                continue
            if lim:
                vs_limit.append(v / lim)
            peers = [p for p in (c, r) if p]
            if peers:
                best = max(peers) if row.higher_is_better else min(peers)
                vs_peer.append(v / best)
        cells = [
            row.title,
            summary(velk),
            summary(limit),
            ratio_summary(vs_limit),
            summary(cpy) if have["cpython"] or row.cpython is None else "n/a",
            summary(rb) if have["ruby"] or row.ruby is None else "n/a",
            ratio_summary(vs_peer),
        ]
        lines.append("| " + " | ".join(cells) + " |")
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
    args = ap.parse_args()

    python = shutil.which("python3") or sys.executable
    ruby = shutil.which("ruby")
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
                this_round[tool] = peer_round(tools[tool], args.samples)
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
        f"{args.rounds} rounds, interleaved. Each cell: median (min–max) over the rounds; "
        "ratios are taken within each round. Times: lower is better, unless the row says so. "
        "This is a shared virtual machine: figures are noisy and are best read as ratios.",
        "",
    ]
    text = "\n".join(header) + "\n" + table(rounds, have) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

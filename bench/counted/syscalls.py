# SPDX-License-Identifier: MIT
"""System calls per operation, by name, counted by strace -f -c.

    syscalls.py [--n N] [--runs R] [--untraced] -- COMMAND... {n} ...

COMMAND runs the operation {n} times; it runs with N and 2N (each R times, the median of each
count taken), and the difference divided by N is what one operation makes ("per=K" in the
command's output divides further, as for count.py). strace stops the traced threads at every
system call, which slows them down: where threads race (a woken thread reaching a lock before
or after its holder lets go), strace's counts show the slow side of the race more often than an
untraced run would. --untraced counts with the kernel's tracepoints instead (perf stat, which
does not stop the threads; it needs perf and the tracepoints), for the calls of a thread's life
and the total.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

# "  7.49    0.060042          14      4049           rt_sigprocmask"
ROW = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")


def run_once(command, n, workdir):
    out = os.path.join(workdir, f"strace.{n}")
    cmd = ["strace", "-f", "-c", "-o", out] + [a.replace("{n}", str(n)) for a in command]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {p.returncode}:\n{p.stderr[-2000:]}")
    calls = {}
    with open(out) as f:
        for line in f:
            m = ROW.match(line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
    per = re.search(r"\bper=(\d+)", p.stdout)
    return calls, int(per.group(1)) if per else 1


# The calls that perf stat counts one by one with --untraced; "all" is every system call.
UNTRACED = ["futex", "sigaltstack", "rt_sigprocmask", "clone3", "madvise", "rseq",
            "set_robust_list", "mmap", "munmap", "mprotect"]


def run_untraced(command, n, workdir):
    del workdir
    events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{c}" for c in UNTRACED]
    cmd = ["perf", "stat", "-x", ",", "-e", ",".join(events)] + [
        a.replace("{n}", str(n)) for a in command]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {p.returncode}:\n{p.stderr[-2000:]}")
    calls = {}
    for line in p.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit():
            name = fields[2].split(":")[-1].removeprefix("sys_enter_")
            calls["all" if name == "sys_enter" else name] = int(fields[0])
    per = re.search(r"\bper=(\d+)", p.stdout)
    return calls, int(per.group(1)) if per else 1


def count(command, n, runs=1, untraced=False):
    once_run = run_untraced if untraced else run_once
    with tempfile.TemporaryDirectory() as workdir:
        once = [once_run(command, n, workdir) for _ in range(runs)]
        twice = [once_run(command, 2 * n, workdir) for _ in range(runs)]
    per = once[0][1]
    names = set().union(*(c for c, _ in once + twice))
    result = {}
    for name in names:
        a = statistics.median(c.get(name, 0) for c, _ in once)
        b = statistics.median(c.get(name, 0) for c, _ in twice)
        if abs(b - a) / (n * per) >= 0.005:
            result[name] = (b - a) / (n * per)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--untraced", action="store_true", help="count with perf stat, not strace")
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()
    if not any("{n}" in a for a in args.command):
        ap.error("the command has no {n}")
    result = count(args.command, args.n, args.runs, args.untraced)
    total = result.pop("all", None)
    for name, calls in sorted(result.items(), key=lambda kv: (-kv[1], kv[0])):
        print(f"  {name:20s} {calls:6.2f}")
    print(f"  {'total':20s} {total if total is not None else sum(result.values()):6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

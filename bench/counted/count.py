# SPDX-License-Identifier: MIT
"""Counts the instructions and the atomic read-modify-writes of one operation, under callgrind.

    count.py [--n N] [--toggle FUNCTION] [--by-object] [--json] -- COMMAND... {n} ...

COMMAND runs the operation {n} times (the placeholder is replaced by the count). It runs twice
under callgrind, with N and 2N, and the difference of the two counts divided by N is the cost of
one iteration: start-up, lazy binding and everything else that does not grow with N drops out.
With --toggle, only what runs while FUNCTION is on the calling thread's stack is counted
(callgrind --toggle-collect), otherwise every thread of the process. A line "per=K" in the
command's output says that one iteration is K operations; the figures are then per operation.

Atomic read-modify-writes are counted exactly, instruction by instruction: callgrind gives the
execution count of every instruction (--dump-instr=yes; its addresses are those of the object
files), and the disassembly of each object (objdump -d) tells which instructions are atomic
read-modify-writes on x86-64: those with a lock prefix, and xchg with a memory operand (which
is locked without one). One more atomic operation per iteration is one more, where it would be a
fraction of a percent of the instructions.

Callgrind's counts of a program's own instructions do not move with the machine's load: they
are the same on every run, but where threads meet (which one gets a lock first under valgrind's
scheduler) and where a clock decides (a tick): the workloads keep those out of their iterations.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# "  b012:\tlock cmpxchg %rdx,0x88(%rdi)" (objdump -d --no-show-raw-insn)
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S.*)$")
_atomic_cache = {}


def is_atomic_rmw(text):
    """Whether an instruction, as objdump prints it, is an atomic read-modify-write."""
    words = text.split()
    if "lock" in words[:2]:
        return True
    # xchg with memory is locked by the processor; xchg of two registers (a nop, too) is not.
    return words[0].startswith("xchg") and "(" in text


def atomic_addresses(obj):
    """The addresses, as callgrind gives them, of the atomic read-modify-writes of an object."""
    if obj in _atomic_cache:
        return _atomic_cache[obj]
    found = set()
    if os.path.isfile(obj):
        out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", obj], capture_output=True,
                             text=True, check=True).stdout
        for line in out.splitlines():
            m = INSTRUCTION.match(line)
            if m and is_atomic_rmw(m.group(2)):
                found.add(int(m.group(1), 16))
    _atomic_cache[obj] = found
    return found


def parse(path, functions=None):
    """{object: {address: executions}} of a callgrind output file written with
    --dump-instr=yes --dump-line=no --compress-strings=no --compress-pos=no; given a dict as
    `functions`, it also fills it with {(object, address): function name}."""
    counts = {}
    obj = fn = None
    skip_next = False
    with open(path) as f:
        for line in f:
            if skip_next:
                # The line after calls= is the call's inclusive cost: not this object's own.
                skip_next = False
                continue
            if line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("calls="):
                skip_next = True
            elif line.startswith("0x"):
                address, cost = line.split()[:2]
                per_object = counts.setdefault(obj, {})
                a = int(address, 16)
                per_object[a] = per_object.get(a, 0) + int(cost)
                if functions is not None:
                    functions[(obj, a)] = fn
    return counts


def run_once(command, n, toggle, env, workdir, cpu=None):
    out_file = os.path.join(workdir, f"callgrind.{n}")
    cmd = ["taskset", "-c", str(cpu)] if cpu is not None else []
    cmd += ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
           "--dump-instr=yes", "--dump-line=no", "--compress-strings=no", "--compress-pos=no"]
    if toggle:
        cmd.append(f"--toggle-collect={toggle}")
    cmd += [a.replace("{n}", str(n)) for a in command]
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {p.returncode}:\n{p.stderr[-3000:]}")
    per = re.search(r"\bper=(\d+)", p.stdout)
    return parse(out_file), int(per.group(1)) if per else 1


def totals(counts):
    """{object: (instructions, atomic read-modify-writes)}"""
    out = {}
    for obj, per_address in counts.items():
        atomics = atomic_addresses(obj)
        out[obj] = (sum(per_address.values()),
                    sum(c for a, c in per_address.items() if a in atomics))
    return out


def median_run(runs):
    """Of several runs' totals, the one whose instruction count is the median."""
    ranked = sorted(runs, key=lambda t: sum(ir for ir, _ in t.values()))
    return ranked[len(ranked) // 2]


def count(command, n, toggle=None, env=None, runs=1, cpu=None):
    """Per operation: {"instructions", "atomics", "per", "objects": {object: [ir, rmw]}}.
    With runs > 1, each of the two counts is the median of that many runs: where threads meet,
    valgrind's scheduler now and then lets one come to a lock that another still holds, or wake
    before the other sleeps, and the count of that run moves a little either way. With a cpu,
    every run is pinned to it (taskset): valgrind runs one thread at a time, but which one goes
    on when a thread wakes another is the kernel's choice, which on one CPU is the same from run
    to run far more often than across several."""
    with tempfile.TemporaryDirectory() as workdir:
        once, twice = [], []
        for _ in range(runs):
            counts, per = run_once(command, n, toggle, env, workdir, cpu)
            once.append(totals(counts))
            counts, _ = run_once(command, 2 * n, toggle, env, workdir, cpu)
            twice.append(totals(counts))
    a, b = median_run(once), median_run(twice)
    ops = n * per
    objects = {}
    for obj in set(a) | set(b):
        ir = (b.get(obj, (0, 0))[0] - a.get(obj, (0, 0))[0]) / ops
        rmw = (b.get(obj, (0, 0))[1] - a.get(obj, (0, 0))[1]) / ops
        if abs(ir) >= 0.05 or rmw != 0:
            objects[obj] = [ir, rmw]
    return {
        "instructions": sum(v[0] for v in objects.values()),
        "atomics": sum(v[1] for v in objects.values()),
        "per": per,
        "objects": objects,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1000, help="iterations of the first run")
    ap.add_argument("--toggle", help="count only while a function of this name (wildcards: *) "
                    "runs, on the thread that runs it")
    ap.add_argument("--runs", type=int, default=1, help="runs of each count; the median counts")
    ap.add_argument("--cpu", type=int, help="pin every run to this CPU (taskset)")
    ap.add_argument("--by-object", action="store_true", help="also the split by object")
    ap.add_argument("--json", action="store_true", help="print the result as JSON")
    ap.add_argument("command", nargs="+", help="the command, with {n} where the count goes")
    args = ap.parse_args()
    if not any("{n}" in a for a in args.command):
        ap.error("the command has no {n}")
    result = count(args.command, args.n, args.toggle, runs=args.runs, cpu=args.cpu)
    if args.json:
        print(json.dumps(result))
        return 0
    print(f"per operation (callgrind, {args.n} and {2 * args.n} iterations of "
          f"{result['per']} operation{'s' if result['per'] != 1 else ''}):")
    print(f"  instructions                 {result['instructions']:9.1f}")
    print(f"  atomic read-modify-writes    {result['atomics']:9.2f}")
    if args.by_object:
        for obj, (ir, rmw) in sorted(result["objects"].items(), key=lambda kv: -kv[1][0]):
            print(f"  {ir:9.1f} {rmw:6.2f}  {obj}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

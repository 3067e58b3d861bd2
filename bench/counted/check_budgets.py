# SPDX-License-Identifier: MIT
"""Holds the instruction and atomic-operation budgets of bench/budgets.txt.

    check_budgets.py --budgets bench/budgets.txt --counted build/default/bench/counted/velk_counted
                     [--list] [WORKLOAD...]

Counts each workload named (every one of the file by default) with count.py, through the
program given (velk_counted of gcc's RelWithDebInfo build: the shipped libraries), and fails
(exit status 1) when one goes over its budget. The rules depend on the workload's scope:

  thread   one thread, counted inside `measured`: the same count on every run, so one run; its
           instructions may be 3 % over the budget, its atomic read-modify-writes must be the
           budget's to the hundredth (one more per operation is a fault, one fewer a budget to
           lower)
  threads  several threads, counted inside `measured` and `measured_partner`: where they meet,
           valgrind's scheduler now and then lets one reach a lock before the other let go, or
           wake before the other sleeps, so each count is the median of five runs; 3 % for the
           instructions, and the atomic operations within half of one of the budget
  process  every thread of the process (threads start and end inside the operation): the median
           of five runs, 3 % for the instructions and 10 % for the atomic operations, of which
           a meeting at a held lock adds several

A count more than 3 % under its budget passes, with a line that says the budget should come down
in the commit that made it cheaper.
--list prints the workloads of the file, one a line.
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import count  # noqa: E402

SLACK = 0.03
# Per scope: what callgrind counts (a --toggle-collect pattern, or None for everything), how many
# runs make each count, and how far over its budget an operation's atomic operations may go:
# an absolute number, or a fraction of the budget.
SCOPES = {
    "thread": ("measured", 1, ("absolute", 0.005)),
    "threads": ("measured*", 5, ("absolute", 0.5)),
    "process": (None, 5, ("relative", 0.10)),
}


class Budget:
    def __init__(self, line, where):
        fields = line.split(None, 5)
        if len(fields) < 6:
            raise ValueError(f"{where}: expected workload, n, scope, instructions, atomics, why")
        self.workload, n, self.scope, instructions, atomics, self.why = fields
        if self.scope not in SCOPES:
            raise ValueError(f"{where}: scope {self.scope!r} is not one of {', '.join(SCOPES)}")
        self.n, self.instructions, self.atomics = int(n), float(instructions), float(atomics)


def read_budgets(path):
    budgets = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line and not line.startswith("#"):
                budgets.append(Budget(line, f"{path}:{number}"))
    return budgets


def check(budget, counted):
    env = dict(os.environ)
    # The shipped behaviour: no collector stress, and the program's own quiet tick.
    env.pop("VELK_GC_STRESS", None)
    env.pop("VELK_TICK_MS", None)
    toggle, runs, (kind, allowed) = SCOPES[budget.scope]
    # One CPU for every run: where threads meet, the order in which they do is then nearly
    # always the same.
    cpu = max(os.sched_getaffinity(0))
    try:
        result = count.count([counted, budget.workload, "{n}"], budget.n, toggle, env, runs=runs,
                             cpu=cpu)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        # A run that failed (the system refused a thread, say) counts nothing: it says why.
        print(f"{budget.workload}: could not be counted: {e}")
        return False
    ir, rmw = result["instructions"], result["atomics"]
    failures, notes = [], []
    if ir > budget.instructions * (1 + SLACK):
        failures.append(f"{ir:.1f} instructions, over the budget of {budget.instructions:g} by "
                        f"{(ir / budget.instructions - 1) * 100:.1f} % (3 % allowed)")
    elif ir < budget.instructions * (1 - SLACK):
        notes.append(f"{ir:.1f} instructions, {(1 - ir / budget.instructions) * 100:.1f} % under "
                     "the budget: lower it in the commit that made it cheaper")
    margin = allowed if kind == "absolute" else budget.atomics * allowed
    if rmw > budget.atomics + margin:
        failures.append(f"{rmw:.2f} atomic read-modify-writes, over the budget of "
                        f"{budget.atomics:g} (allowed: {budget.atomics + margin:g})")
    elif rmw < budget.atomics - margin:
        (failures if budget.scope == "thread" else notes).append(
            f"{rmw:.2f} atomic read-modify-writes, under the budget of {budget.atomics:g}: "
            "lower it in the commit that made it cheaper")
    print(f"{budget.workload}: {ir:.1f} instructions (budget {budget.instructions:g}), "
          f"{rmw:.2f} atomic read-modify-writes (budget {budget.atomics:g}) per operation, "
          f"{budget.scope} scope")
    for obj, (obj_ir, obj_rmw) in sorted(result["objects"].items(), key=lambda kv: -kv[1][0]):
        print(f"  {obj_ir:9.1f} {obj_rmw:7.2f}  {os.path.basename(obj)}")
    for note in notes:
        print(f"  note: {note}")
    for failure in failures:
        print(f"  FAILS: {failure}")
    return not failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--budgets", required=True)
    ap.add_argument("--counted", help="the velk_counted program")
    ap.add_argument("--list", action="store_true", help="print the workloads and stop")
    ap.add_argument("workloads", nargs="*")
    args = ap.parse_args()
    budgets = read_budgets(args.budgets)
    if args.list:
        for b in budgets:
            print(b.workload)
        return 0
    if not args.counted:
        ap.error("--counted is needed")
    for tool, package in (("valgrind", "valgrind"), ("objdump", "binutils")):
        if shutil.which(tool) is None:
            print(f"check_budgets: {tool} is not installed (Debian package {package}; "
                  ".ci/install-deps test installs it)", file=sys.stderr)
            return 1
    wanted = set(args.workloads)
    unknown = wanted - {b.workload for b in budgets}
    if unknown:
        print(f"check_budgets: no budget for {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    failed = [b.workload for b in budgets
              if (not wanted or b.workload in wanted) and not check(b, args.counted)]
    if failed:
        print(f"off budget: {', '.join(failed)} (bench/budgets.txt; a budget moves only in the "
              "commit that says why)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

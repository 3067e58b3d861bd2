#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per blocking-section round trip (enter + leave, one thread, nobody waiting)
# through the installed runtime with the threads library loaded, counted by callgrind.
#
#   bench/handover_instructions.sh [BUILD_DIR] [N]     (build/default, 100000 by default)
#
# BUILD_DIR is a build of gcc's (valgrind 3.19 cannot read the DWARF 5 of clang 14's objects).
#
# It runs `velk_counted enter-leave` (bench/counted/) twice under callgrind, with N and 2N
# round trips, counting only inside the function that makes them (--toggle-collect), and prints
# the difference divided by N: what start-up, lazy binding and the first round trips cost is in
# both runs and drops out. Each instruction is charged to the object it runs in, but glibc's
# and the dynamic loader's: a call into either from the library or the runtime is charged, with
# all it runs, to the caller's object (the library's master lock is mostly glibc's mutex and
# condition variable, the runtime's errno is glibc's __errno_location). The runtime's part is
# also given function by function (its inline helpers are counted in the functions that call
# them).
set -euo pipefail

build=${1:-build/default}
n=${2:-100000}
tool=$build/bench/counted/velk_counted
if [[ ! -x $tool ]]; then
  echo "$0: no $tool: build the benchmarks first (make build)" >&2
  exit 1
fi
command -v valgrind >/dev/null ||
  { echo "$0: valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: "object-class<TAB>function<TAB>cost" lines, the cost being the function's own
# instructions plus what its calls into glibc or the loader ran.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out.$1" --toggle-collect=measured \
    --compress-strings=no --compress-pos=no "$tool" enter-leave "$1" >/dev/null 2>"$work/log.$1" ||
    { cat "$work/log.$1" >&2; exit 1; }
  awk '
    function class(ob) {
      if (ob ~ /libvelkrt/) return "runtime"
      if (ob ~ /libvelkthreads/) return "library"
      if (ob ~ /\/(libc|libpthread|ld-linux[^\/]*)\.so[^\/]*$/) return "glibc"
      return "program"
    }
    /^ob=/ { ob = substr($0, 4); cob = ""; next }
    /^fn=/ { fn = substr($0, 4); cob = ""; next }
    /^cob=/ { cob = substr($0, 5); next }
    /^calls=/ { in_call = 1; next }
    /^[0-9]/ {
      if (in_call) {
        # The inclusive cost of a call: charged to the caller when the callee is glibc.
        if (class(cob == "" ? ob : cob) == "glibc" && class(ob) ~ /^(library|runtime)$/) {
          cost[class(ob) "\t" fn] += $2
          cost["charged\t-"] += $2
        }
        in_call = 0
        cob = ""
      } else {
        cost[class(ob) "\t" fn] += $2
      }
    }
    END { for (k in cost) print k "\t" cost[k] }
  ' "$work/out.$1"
}

count "$n" >"$work/once"
count "$((2 * n))" >"$work/twice"

awk -F '\t' -v n="$n" '
  FNR == NR { once[$1 "\t" $2] = $3; next }
  { key = $1 "\t" $2; per = ($3 - once[key]) / n
    part[$1] += per
    if ($1 == "runtime" && per >= 0.05) fn[$2] = per }
  END {
    printf "per enter + leave (callgrind, %d and %d round trips):\n", n, 2 * n
    # glibc ran what was charged to its callers, and what the total has besides.
    total = part["library"] + part["runtime"] + part["program"] + part["glibc"] - part["charged"]
    printf "  %-34s %7.1f\n", "total", total
    printf "  %-34s %7.1f\n", "library + its glibc calls", part["library"]
    printf "  %-34s %7.1f\n", "runtime + its glibc calls", part["runtime"]
    printf "  %-34s %7.1f\n", "the loop of the program", part["program"]
    if (part["glibc"] - part["charged"] >= 0.05)
      printf "  %-34s %7.1f\n", "glibc, not called by these", part["glibc"] - part["charged"]
    print "the runtime, by function:"
    for (f in fn) printf "  %7.1f  %s\n", fn[f], f | "sort -nr"
  }
' "$work/once" "$work/twice"

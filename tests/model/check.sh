#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one exhaustive check of a Promela model with spin, for CTest.
#
#   check.sh MODEL WORK CC SEARCH EXPECT [SPIN_FLAG...]
#
# MODEL   the .pml file; WORK a directory of its own for this check (pan.c, pan, the trail)
# CC      the C compiler for pan.c
# SEARCH  safety: assertions and invalid end states (pan without a never claim)
#         liveness: acceptance cycles of the model's LTL formula under weak fairness
# EXPECT  pass: spin must report no error and a complete search (no depth limit hit)
#         or, for a planted fault, a part of the error line spin must report: the assertion of
#         the property it breaks ("holders[d]<=1"), "invalid end state" or "acceptance cycle"
# SPIN_FLAG...  -D flags for spin's preprocessor (the scenario, bounds, a FAULT_...)
#
# The search is exhaustive: no bitstate hashing; -DCOLLAPSE only compresses the stored states. A
# check that should pass and does not prints spin's report and the counterexample (spin -t -p).
set -euo pipefail

model=$1 work=$2 cc=$3 search=$4 expect=$5
shift 5
flags=("$@")

if ! command -v spin >/dev/null 2>&1; then
  echo "FAILED: spin is missing: the model checks need it (Debian package spin;" \
    ".ci/install-deps test installs it)" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work"
cp "$model" "$work/"
cd "$work"
name=$(basename "$model")

if ! spin -a "${flags[@]}" "$name" >spin.out 2>&1; then
  cat spin.out >&2
  echo "FAILED: spin -a ${flags[*]} $name" >&2
  exit 1
fi

# Unoptimised: pan.c builds in a second; -O2 takes several, and saves about as much on the
# longest search as it costs.
case $search in
  safety)
    cflags=(-DSAFETY -DNOCLAIM)
    run=(./pan -m100000 -w20)
    ;;
  liveness)
    cflags=(-DNFAIR=3)
    run=(./pan -a -f -m100000 -w20)
    ;;
  *)
    echo "usage: check.sh MODEL WORK CC safety|liveness EXPECT [SPIN_FLAG...]" >&2
    exit 2
    ;;
esac
"$cc" -O0 -w -DCOLLAPSE -DMEMLIM=4096 "${cflags[@]}" -o pan pan.c

status=0
"${run[@]}" >pan.out 2>&1 || status=$?

stored=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' pan.out | head -1)
transitions=$(sed -n 's/^ *\([0-9.e+]*\) transitions.*/\1/p' pan.out | head -1)
memory=$(sed -n 's/^ *\([0-9.]*\)\s*total actual memory usage.*/\1/p' pan.out | head -1)
seconds=$(sed -n 's/^pan: elapsed time \([0-9.e+]*\) seconds.*/\1/p' pan.out | head -1)
summary="$name ${flags[*]} ($search): ${stored:-?} states stored, ${transitions:-?} transitions,"
summary+=" ${seconds:-?} s, ${memory:-?} MB"

errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.out | head -1)
if [ -z "$errors" ]; then
  cat pan.out >&2
  echo "FAILED: pan did not finish its search (status $status)" >&2
  exit 1
fi

if [ "$expect" = pass ]; then
  if [ "$errors" != 0 ] || grep -qiE 'search not completed|max search depth too small' pan.out; then
    cat pan.out >&2
    if ls ./*.trail >/dev/null 2>&1; then
      echo "--- the counterexample (spin -t -p ${flags[*]} $name, in $work):" >&2
      spin -t -p "${flags[@]}" "$name" 2>&1 | tail -n 400 >&2 || true
    fi
    echo "FAILED: $summary" >&2
    exit 1
  fi
  echo "verified: $summary"
else
  if [ "$errors" = 0 ] || ! grep -E '^pan:1: ' pan.out | grep -qF -- "$expect"; then
    cat pan.out >&2
    echo "FAILED: the planted fault was not found as \"$expect\": $summary" >&2
    exit 1
  fi
  echo "found as expected ($(grep -m1 -E '^pan:1: ' pan.out)): $summary"
fi

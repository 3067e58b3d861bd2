# SPDX-License-Identifier: MIT
# The cases that do not apply under the collector stress mode (VELK_GC_STRESS), labelled
# no_gc_stress so that a run in that mode leaves them out (ctest -LE no_gc_stress). CTest reads
# this file after the discovered cases; each case says why, in one line above it. The models of
# tests/model/ carry the label too (they run spin, not the runtime: tests/model/CMakeLists.txt),
# and so do the conformance kit's tests, which run under the host's stress mode on their own
# (conformance/CMakeLists.txt says why).

# 10,000 threads, each of whose allocations collects a heap that holds them all: quadratic.
set_tests_properties(Scale.TenThousandThreadsInOneDomain PROPERTIES LABELS "library;no_gc_stress")

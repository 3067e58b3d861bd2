# The front door. `make test` and `make demo` are all a fresh machine needs.
PRESET ?= default

.PHONY: all build test demo asan tsan soak clean format

all: build

build:
	@bash .ci/install-deps
	cmake --preset $(PRESET) $(CMAKE_ARGS) >/dev/null
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

demo: build
	./build/$(PRESET)/examples/velk-demo

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

# Benchmarks, always of the optimised build: velk_bench alone (BENCH_ARGS: Google Benchmark
# flags), or velk beside CPython and Ruby in one interleaved run (PEERS_ARGS: e.g. --rounds 3).
.PHONY: bench bench-peers
bench:
	$(MAKE) build PRESET=default
	./build/default/bench/velk_bench $(BENCH_ARGS)

bench-peers:
	$(MAKE) build PRESET=default
	bash bench/peers/run.sh --velk-bench ./build/default/bench/velk_bench $(PEERS_ARGS)

# The stress harness for MINUTES minutes under ThreadSanitizer, then as long under
# AddressSanitizer (UBSan and LeakSanitizer on). SEED picks the run (printed on failure).
MINUTES ?= 10
SEED ?= $(shell date +%s)
soak:
	$(MAKE) build PRESET=tsan
	$(MAKE) build PRESET=asan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ./build/tsan/tests/velk_stress --seconds $$(( $(MINUTES) * 60 )) --seed $(SEED)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./build/asan/tests/velk_stress --seconds $$(( $(MINUTES) * 60 )) --seed $(SEED)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h')

clean:
	rm -rf build

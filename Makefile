# SPDX-License-Identifier: MIT
# The front door. `make test` and `make demo` are all a fresh Debian machine needs: each first
# checks for what it needs (.ci/install-deps) and says what it installs. `make help` lists the
# targets. PRESET picks the build (CMakePresets.json: default, clang, debug, asan, tsan).
PRESET ?= default
# Extra arguments for cmake's configure step, e.g. CMAKE_ARGS=-DVELK_WERROR=ON.
CMAKE_ARGS ?=
# Arguments for the demo, e.g. DEMO_ARGS="--seconds 5 --seed 7".
DEMO_ARGS ?=

BUILD_DIR := build/$(PRESET)
EVERYTHING := -DBUILD_TESTING=ON -DVELK_BUILD_TESTS=ON -DVELK_BUILD_BENCHMARKS=ON \
              -DVELK_BUILD_EXAMPLES=ON
# `make install` and `make package` build the libraries alone, each in a tree of its own, so
# that they need no test tools and build no test support, whatever PRESET's tree holds.
LIBRARIES_ONLY := -DBUILD_TESTING=OFF -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCHMARKS=OFF \
                  -DVELK_BUILD_EXAMPLES=OFF -DVELK_BUILD_CONFORMANCE=OFF
LIBRARIES_DIR ?= build/$(PRESET)-libraries
PACKAGE_DIR ?= build/$(PRESET)-package

.PHONY: help all build test demo conformance conformance-faults asan tsan clang soak bench \
        bench-peers install package format clean

all: build

help: ## this list
	@echo "usage: make [TARGET] [PRESET=default|clang|debug|asan|tsan] [CMAKE_ARGS=...]"
	@echo "  (no target: build; install takes PREFIX=DIR)"
	@awk -F':.*## ' 'BEGIN { n = 0; width = 0 } \
	  /^[a-z-]+:.*## / { name[n] = $$1; text[n++] = $$2; \
	                     if (length($$1) > width) width = length($$1) } \
	  END { for (i = 0; i < n; i++) printf "  %-" width "s %s\n", name[i], text[i] }' \
	  $(MAKEFILE_LIST)

build: ## configure and build everything of PRESET (libraries, tests, benchmarks, examples)
	@bash .ci/install-deps test $(PRESET)
	cmake --preset $(PRESET) $(EVERYTHING) $(CMAKE_ARGS) >/dev/null
	cmake --build --preset $(PRESET)

test: build ## build everything, then run every test (ctest --preset PRESET)
	ctest --preset $(PRESET)

# A build tree made by `make test` keeps its tests; a fresh one is made without them, so that
# the demo needs neither GoogleTest nor Google Benchmark. Either way only the demo is built, and
# the examples are turned on in a tree that `make conformance` made without them.
demo: ## build only the demo and run it (DEMO_ARGS: its options, see --help)
	@bash .ci/install-deps demo $(PRESET)
	@if [ -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake --preset $(PRESET) -DVELK_BUILD_EXAMPLES=ON $(CMAKE_ARGS) >/dev/null; \
	else \
	  cmake --preset $(PRESET) -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCHMARKS=OFF \
	    -DVELK_BUILD_EXAMPLES=ON $(CMAKE_ARGS) >/dev/null; \
	fi
	cmake --build --preset $(PRESET) --target velk-demo
	./$(BUILD_DIR)/examples/velk-demo $(DEMO_ARGS)

# The conformance kit against every host in the tree (the reference runtime, hosts/), each case in
# a process of its own; a fresh build tree is made without tests, benchmarks and examples, like
# the demo's. conformance-faults plants each fault of conformance/faults/ in a scratch copy of
# the sources and checks that the kit catches it.
CONFORMANCE_CONFIGURE = \
	if [ -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake --preset $(PRESET) -DVELK_BUILD_CONFORMANCE=ON $(CMAKE_ARGS) >/dev/null; \
	else \
	  cmake --preset $(PRESET) -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCHMARKS=OFF \
	    -DVELK_BUILD_EXAMPLES=OFF -DVELK_BUILD_CONFORMANCE=ON $(CMAKE_ARGS) >/dev/null; \
	fi
conformance: ## build the conformance kit against every host in the tree and run it on each
	@bash .ci/install-deps demo $(PRESET)
	@$(CONFORMANCE_CONFIGURE)
	cmake --build --preset $(PRESET) --target conformance

conformance-faults: ## plant each known fault in a copy of the sources: the kit must catch it
	@bash .ci/install-deps demo $(PRESET)
	@$(CONFORMANCE_CONFIGURE)
	cmake --build --preset $(PRESET) --target conformance-faults

asan: ## make test under AddressSanitizer with UBSan and LeakSanitizer
	$(MAKE) test PRESET=asan

tsan: ## make test under ThreadSanitizer
	$(MAKE) test PRESET=tsan

clang: ## make test built by clang
	$(MAKE) test PRESET=clang

install: ## build the libraries alone and install them into PREFIX (default /usr/local)
	@bash .ci/install-deps install $(PRESET)
	cmake --preset $(PRESET) -B $(LIBRARIES_DIR) $(LIBRARIES_ONLY) $(CMAKE_ARGS) >/dev/null
	cmake --build $(LIBRARIES_DIR)
	cmake --install $(LIBRARIES_DIR) --prefix $(or $(PREFIX),/usr/local)

# The packages install into /usr; configured so, the libraries' directory is Debian's multiarch
# one (lib/x86_64-linux-gnu), which GNUInstallDirs picks for that prefix. They are built with
# the flags a Debian package build gets from dpkg-buildflags, every hardening feature on:
# fortified functions, the stack protector, relro and bind-now.
DEB_BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package: ## build the libraries alone and write their Debian packages (PACKAGE_DIR)
	@bash .ci/install-deps package $(PRESET)
	cmake --preset $(PRESET) -B $(PACKAGE_DIR) $(LIBRARIES_ONLY) -DCMAKE_INSTALL_PREFIX=/usr \
	  "-DCMAKE_C_FLAGS=$$($(DEB_BUILDFLAGS) CPPFLAGS) $$($(DEB_BUILDFLAGS) CFLAGS)" \
	  "-DCMAKE_CXX_FLAGS=$$($(DEB_BUILDFLAGS) CPPFLAGS) $$($(DEB_BUILDFLAGS) CXXFLAGS)" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=$$($(DEB_BUILDFLAGS) LDFLAGS)" $(CMAKE_ARGS) >/dev/null
	cmake --build $(PACKAGE_DIR)
	cd $(PACKAGE_DIR) && cpack

# Benchmarks, always of the optimised build: velk_bench alone (BENCH_ARGS: Google Benchmark
# flags), or velk beside CPython and Ruby in one interleaved run (PEERS_ARGS: e.g. --rounds 3).
bench: ## run the benchmarks (BENCH_ARGS: Google Benchmark flags)
	$(MAKE) build PRESET=default
	./build/default/bench/velk_bench $(BENCH_ARGS)

bench-peers: ## the benchmarks beside CPython and Ruby, interleaved (PEERS_ARGS: --rounds N)
	$(MAKE) build PRESET=default
	@bash .ci/install-deps peers || echo "bench-peers: going on without what is missing"
	bash bench/peers/run.sh --velk-bench ./build/default/bench/velk_bench $(PEERS_ARGS)

# The stress harness for MINUTES minutes under ThreadSanitizer, then as long under
# AddressSanitizer (UBSan and LeakSanitizer on). SEED picks the run (printed on failure).
MINUTES ?= 10
SEED ?= $(shell date +%s)
soak: ## the stress harness, MINUTES under tsan then under asan (SEED: the run)
	$(MAKE) build PRESET=tsan
	$(MAKE) build PRESET=asan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ./build/tsan/tests/velk_stress --seconds $$(( $(MINUTES) * 60 )) --seed $(SEED)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./build/asan/tests/velk_stress --seconds $$(( $(MINUTES) * 60 )) --seed $(SEED)

format: ## clang-format every C and C++ source in place
	clang-format -i $$(git ls-files '*.c' '*.cpp' '*.hpp' '*.h')

clean: ## remove every build tree
	rm -rf build

# The front door. `make test` and `make demo` are all a fresh machine needs.
PRESET ?= default

.PHONY: all build test demo asan tsan clean format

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

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h')

clean:
	rm -rf build

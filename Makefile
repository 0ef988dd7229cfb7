# Thin wrapper over CMake. `make demo` and `make test` work on a fresh Debian
# machine: the first step installs what is missing.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

# What the demo runs (demo/package.sh, demo/run.sh): nothing of the test suite.
DEMO_TARGETS = mendra mendra-pack demo-gen

.PHONY: deps configure build test test-asan demo bench fuzz clean

deps:
	@bash .ci/setup

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMENDRA_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) -- --no-print-directory
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS) -- --no-print-directory
	@if [ -x demo/run.sh ]; then demo/run.sh $(BUILD); \
	else echo "The demo package is not built yet (demo/run.sh is missing): only the executables were built in $(BUILD)/bin."; fi

bench: build
	@if [ -x bench/run.sh ]; then bench/run.sh $(BUILD); else echo "No benchmarks yet (bench/run.sh is missing)."; fi

fuzz: deps
	@if [ -x fuzz/run.sh ]; then fuzz/run.sh all 30; else echo "No fuzz targets yet (fuzz/run.sh is missing)."; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# The two commands a newcomer needs: `make run` and `make test`. Both install missing Debian
# packages first, then configure and build with CMake.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run test deps build sanitize clean bench bench-smoke bench-build

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Runs the sync_prompt_render scenarios: the report says whether the sync offer lands in the
# agent's spool exactly when it should.
run: build
	@if [ -x $(BUILD_DIR)/tests/sync_prompt_render ]; then \
		$(BUILD_DIR)/tests/sync_prompt_render; \
	else \
		echo "built the library; the sync_prompt_render executable does not exist yet"; \
	fi

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer (clang).
sanitize:
	$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug \
		CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++ -DQOR_SANITIZE=address,undefined $(CMAKE_FLAGS)"

# What a message, an offer and a settings save cost, each beside its floor: a Release build
# in $(BENCH_DIR), the benchmarks, then a summary table. bench-smoke runs every benchmark
# once, for CI: it proves they still run and judges no timing.
BENCH_DIR ?= build-bench
PYTHON ?= $(shell [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)

bench: bench-build
	PYTHON=$(PYTHON) bench/run $(BENCH_DIR)

bench-smoke: bench-build
	PYTHON=$(PYTHON) bench/run --smoke $(BENCH_DIR)

bench-build: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_BENCH=ON -DQOR_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target qor_bench

clean:
	rm -rf build build-*

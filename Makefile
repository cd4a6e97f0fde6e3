# The two commands a newcomer needs: `make run` and `make test`. Both install missing Debian
# packages first, then configure and build with CMake.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run test deps build sanitize tsan clean bench bench-smoke bench-build fuzz fuzz-build stress windows package-check \
	library-only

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

# Every test again under ThreadSanitizer (clang), in a build of its own.
tsan:
	$(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=Debug \
		CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++ -DQOR_SANITIZE=thread $(CMAKE_FLAGS)"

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
	@scripts/install-deps bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_BENCH=ON -DQOR_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target qor_bench

# libFuzzer targets under ASan and UBSan (clang) for the settings file, the address texts,
# agent ids, the live frame and its reader: each runs FUZZ_SECONDS on a copy of its seeds in fuzz/corpus/.
# Logs and crashing inputs stay in $(FUZZ_DIR); FUZZ_FLAGS passes more libFuzzer flags.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_FLAGS ?=

fuzz: fuzz-build
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_FLAGS)

fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DQOR_BUILD_FUZZ=ON -DQOR_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_settings_loader fuzz_socket_address fuzz_perch_id fuzz_framing fuzz_frame_reader

# Every test, with the fault and concurrency proofs at full size (QOR_STRESS=1): ten times
# the kills of a saving process and the concurrent savers' rounds, the spool's full writer count,
# and the spool's load proof, 12,800 enqueues at 16 to 512 writer processes, on a quiet machine
# and beside stress-ng keeping every CPU busy (doc/sqlite-waiting.md).
stress: build
	@scripts/install-deps stress
	QOR_STRESS=1 ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Windows build, cross-compiled with mingw-w64 from the same project: the library with its
# own SQLite, the command line qor.exe, the unit tests that need no POSIX, the Win32 platform
# tests, qor.exe's tests and the sync_prompt_render scenarios, all run under Wine in a fresh
# prefix inside $(WINDOWS_DIR). Configured by the preset mingw-cross (CMakePresets.json).
WINDOWS_DIR ?= build-windows

windows:
	@scripts/install-deps windows
	cmake --preset mingw-cross -B $(WINDOWS_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_DIR) -j $(JOBS)
	ctest --test-dir $(WINDOWS_DIR) --output-on-failure

# The library alone, the way an embedder configures it: tests, command line and example off,
# and GoogleTest, CLI11 and nlohmann JSON hidden from CMake, which proves that the library needs
# none of them. Built natively in $(LIBONLY_DIR), and with the mingw-w64 toolchain in
# $(LIBONLY_DIR)-windows.
LIBONLY_DIR ?= build-libonly
LIBONLY_FLAGS = -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_CLI=OFF -DQOR_BUILD_EXAMPLES=OFF \
	-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
	-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON

library-only:
	@scripts/install-deps windows
	cmake -S . -B $(LIBONLY_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LIBONLY_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(LIBONLY_DIR) -j $(JOBS) --target qor
	cmake --preset mingw-cross -B $(LIBONLY_DIR)-windows -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LIBONLY_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(LIBONLY_DIR)-windows -j $(JOBS) --target qor

# The installed package as an outside project sees it: cmake --install into a temporary
# prefix (qor with its manual page and bash completion among it), then the embedding example
# built against it through find_package and pkg-config.
PACKAGE_DIR ?= build-package

package-check: deps
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/check-package $(PACKAGE_DIR)

clean:
	rm -rf build build-*

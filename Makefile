# larkspur: set-up, build, run and test in one command each.
#   make run         installs what is missing, builds (Release) and starts the service on its defaults
#   make test        installs what is missing, then runs every test stage below and ends with one
#                    "total: N passed, N failed" line (scripts/test_all.sh)
#   make test-release  Release build, every test binary under CTest
#   make test-asan   clang build with AddressSanitizer + UndefinedBehaviorSanitizer, every test (CTest);
#                    the same build holds the fuzz targets
#   make test-tsan   Debug build with ThreadSanitizer: the util, persistence, storage, http, mcp_server
#                    tests, then the end-to-end tests that run the service on several worker threads
#                    (TSAN_E2E) against the ThreadSanitizer build of the binary
#   make fuzz        every libFuzzer target for FUZZ_SECONDS each (built in the ASan build; see fuzz/)
#   make fuzz-smoke  the same for FUZZ_SMOKE_SECONDS each
#   make format-check  every tracked C++ file is as clang-format writes it (CI runs it first)
#   make deb         Release build, then the Debian package build/larkspur_<version>-1_<arch>.deb
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
TSAN_MODULES ?= util persistence storage http mcp_server
# The end-to-end tests (tests/main) that run the service on two or more worker threads.
TSAN_E2E ?= WorkerThreads.*:ReliabilityOverload.*
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_TARGETS ?=

# Any sanitizer report fails the run at once, with a stack trace.
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_init_order=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build run test test-release test-asan test-tsan fuzz-build fuzz fuzz-smoke clean \
        format-check deb

all: build

deps:
	@scripts/setup.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/larkspur $(ARGS)

# Installing builds nothing (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY): the binary is built first.
deb: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target larkspur
	@cd $(BUILD) && cpack -G DEB

test:
	@scripts/setup.sh --with-node
	@MAKE="$(MAKE)" scripts/test_all.sh test-release test-asan test-tsan fuzz-smoke

test-release:
	@scripts/setup.sh --with-node
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# One clang build serves the sanitizer tests and the fuzz targets (-O1, coverage-instrumented).
ASAN_CONFIGURE = cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DLARKSPUR_SANITIZE=address,undefined \
	  -DLARKSPUR_BUILD_FUZZ=ON >/dev/null

test-asan:
	@scripts/setup.sh --with-node
	@$(ASAN_CONFIGURE)
	@$(ASAN_ENV) cmake --build $(ASAN_BUILD) -j$(JOBS)
	@cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j$(JOBS)

# Runs the test binaries themselves (one process each) rather than one process per test. The
# end-to-end tests start the ThreadSanitizer build of larkspur, which inherits TSAN_OPTIONS: a race
# in the service ends it at the first report, and the test that started it fails.
# (-Wno-tsan: Asio's fenced blocks use atomic_thread_fence, which GCC warns TSan does not model.)
test-tsan:
	@scripts/setup.sh
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DLARKSPUR_SANITIZE=thread \
	  -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
	@bins=""; for m in $(TSAN_MODULES); do \
	  if ls tests/$$m/*_test.cpp >/dev/null 2>&1; then bins="$$bins larkspur_$${m}_tests"; fi; \
	done; \
	e2e=""; if [ -n "$(TSAN_E2E)" ]; then e2e="larkspur larkspur_main_tests"; fi; \
	$(TSAN_ENV) cmake --build $(TSAN_BUILD) -j$(JOBS) --target $$bins $$e2e || exit 1; \
	rc=0; for b in $$bins; do \
	  echo "== $$b (ThreadSanitizer)"; \
	  $(TSAN_ENV) $(TSAN_BUILD)/$$b --gtest_brief=1 || { echo "tsan: $$b exited with status $$?"; rc=1; }; \
	done; \
	if [ -n "$$e2e" ]; then \
	  echo "== larkspur_main_tests --gtest_filter=$(TSAN_E2E) (ThreadSanitizer, service included)"; \
	  $(TSAN_ENV) $(TSAN_BUILD)/larkspur_main_tests --gtest_brief=1 --gtest_filter='$(TSAN_E2E)' \
	    || { echo "tsan: larkspur_main_tests exited with status $$?"; rc=1; }; \
	fi; exit $$rc

FUZZ_BINS = stats_payload_fuzz config_fuzz basic_auth_fuzz rfc3339_fuzz jsonrpc_fuzz http_request_fuzz \
            segment_fuzz block_fuzz block_restore_fuzz

fuzz-build:
	@scripts/setup.sh
	@$(ASAN_CONFIGURE)
	@cmake --build $(ASAN_BUILD) -j$(JOBS) --target $(FUZZ_BINS)

fuzz: fuzz-build
	@fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	@fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SMOKE_SECONDS) $(FUZZ_TARGETS)

format-check:
	@scripts/setup.sh
	@scripts/check_format.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# make bench         micro-benchmarks (Google Benchmark: ns/op and allocs/op), then the load
#                    benchmark against nginx (bench/run.sh, quick; BENCH_ARGS=--full for the long
#                    one). Built in its own directory, with -DLARKSPUR_BUILD_BENCH=ON.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
.PHONY: bench
bench:
	@scripts/setup.sh
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DLARKSPUR_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j$(JOBS) --target larkspur larkspur_bench
	@$(BENCH_BUILD)/larkspur_bench --benchmark_min_time=0.2
	@BUILD=$(BENCH_BUILD) bench/run.sh $(BENCH_ARGS)

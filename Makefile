# make run   builds the Release server and runs it from the repository root.
# make test  builds and runs every test: a normal build, an AddressSanitizer +
#            UndefinedBehaviorSanitizer build, the concurrency tests under
#            ThreadSanitizer and the fuzz corpora; it ends with one line per
#            configuration and the verdict "N passed, M failed".
#            It also lints the API description (make openapi-lint).
# make bench builds the benchmarks and runs the load benchmark.
# make fuzz  builds the libFuzzer targets (clang-19) and fuzzes each for
#            FUZZ_SECONDS (default 60); new inputs and reproducers go to
#            fuzz-out/. make fuzz-smoke, part of make test, runs each target
#            over its committed corpus only, built in the ASan+UBSan folder
#            without libFuzzer, so make test needs no clang.

# What building the server needs; the tests need more.
PACKAGES := cmake ninja-build g++ libboost1.81-dev libboost-json1.81-dev \
            libboost-stacktrace1.81-dev libfmt-dev libssl-dev libicu-dev \
            pkg-config libhiredis-dev
TEST_PACKAGES := libgtest-dev libbenchmark-dev clang-format chromium prometheus redis-server \
                 redis-sentinel python3-jsonschema nodejs
BENCH_PACKAGES := wrk nginx-light
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# Most tests wait on sockets, processes and timers rather than compute, so
# ctest runs twice as many side by side as there are jobs.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev
# Configures build folder $(1) with the options $(2); its unity files then
# include their sources by relative path (scripts/relocatable-unity.sh).
configure = $(CMAKE_CONFIGURE) -B $(1) $(2) >/dev/null && bash scripts/relocatable-unity.sh $(1)
# The sanitizer and fuzz builds need only line tables (-g1) for their
# reports, which compile much faster than full debug information. (-O1 would
# be faster still under ThreadSanitizer, but g++ 12 then reports a
# maybe-uninitialized false positive in std::expected.)
ASAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSANITIZE=address
TSAN_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' \
             -DSANITIZE=thread
# Where each configuration of make test leaves its counts (scripts/ctest.sh).
TEST_RESULTS = normal=build/test-result asan+ubsan=build-asan/test-result \
               tsan=build-tsan/test-result fuzz-smoke=build-asan/fuzz-result

.PHONY: run test deps test-deps build build-tests build-api build-asan build-tsan test-normal \
        test-asan test-tsan test-all bench fmt format-check openapi-lint build-fuzz fuzz fuzz-smoke

deps:
	@bash scripts/ensure-packages.sh $(PACKAGES)

# ccache speeds up a build beside an earlier one (another checkout, the
# next CI run) and is never required: a build goes on without it.
test-deps: deps
	@bash scripts/ensure-packages.sh $(TEST_PACKAGES)
	@bash scripts/ensure-packages.sh ccache 2>/dev/null || echo "ccache not installed: compiling without a cache" >&2

# The server binary alone, for make run.
build-api: deps
	@$(call configure,build,-DCMAKE_BUILD_TYPE=Release)
	@cmake --build build -j $(JOBS) --target api

# The server and the tests; make build adds the benchmarks.
build-tests: test-deps
	@$(call configure,build,-DCMAKE_BUILD_TYPE=Release)
	@cmake --build build -j $(JOBS)

build: build-tests
	@cmake --build build -j $(JOBS) --target benchmarks

build-asan: test-deps
	@$(call configure,build-asan,$(ASAN_FLAGS))
	@cmake --build build-asan -j $(JOBS)

# Only the binaries that hold a *ConcurrencyTest suite, and in them only the
# files that do (select_test_sources in cmake/helpers.cmake).
build-tsan: test-deps
	@$(call configure,build-tsan,$(TSAN_FLAGS))
	@cmake --build build-tsan -j $(JOBS)

run: build-api
	exec ./build/api

test-normal: build-tests
	@bash scripts/ctest.sh normal build "every test, Release" -j $(CTEST_JOBS)

# The sanitizer runs start their tests longest first from the normal build's
# timings (COST_FROM in scripts/ctest.sh) when they have none of their own.
test-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 COST_FROM=build \
	  bash scripts/ctest.sh asan+ubsan build-asan "every test, Debug" -j $(CTEST_JOBS)

# Concurrency tests are the suites whose names end in ConcurrencyTest.
test-tsan: build-tsan
	@TSAN_OPTIONS=halt_on_error=1 COST_FROM=build bash scripts/ctest.sh tsan build-tsan \
	  "the *ConcurrencyTest suites" -j $(CTEST_JOBS) -R 'ConcurrencyTest'

# libFuzzer targets: clang-19 with coverage, ASan and UBSan (see fuzz/).
build-fuzz: test-deps
	@bash scripts/ensure-packages.sh $(FUZZ_PACKAGES)
	@$(CMAKE_CONFIGURE) -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DFUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' >/dev/null
	@bash scripts/relocatable-unity.sh build-fuzz
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_all

fuzz: build-fuzz
	bash fuzz/run.sh fuzz build-fuzz $(FUZZ_SECONDS)

# The corpus replays are targets of the ASan+UBSan build (fuzz/replay_main.cc).
fuzz-smoke: build-asan
	@ASAN_OPTIONS=detect_leaks=1 RESULT_FILE=build-asan/fuzz-result bash fuzz/run.sh smoke build-asan

test-all: test-normal test-asan test-tsan fuzz-smoke

# Every configuration runs even when an earlier one fails (make -k), so the
# summary at the end covers them all; a failure anywhere fails make test.
test: format-check openapi-lint
	@rm -f $(foreach r,$(TEST_RESULTS),$(lastword $(subst =, ,$(r))))
	@$(MAKE) --no-print-directory -k test-all; status=$$?; \
	  bash scripts/test-summary.sh $(TEST_RESULTS) || status=1; exit $$status

bench: build
	@bash scripts/ensure-packages.sh $(BENCH_PACKAGES)
	bash bench/load.sh

fmt:
	clang-format -i $$(git ls-files '*.cc' '*.h')

# Lints api/openapi.json with the Redocly CLI pinned in tools/openapi
# (installed there with npm ci when missing or older than the lock file).
openapi-lint: test-deps
	@bash scripts/openapi-lint.sh

# Fails when a source file is not formatted as .clang-format says.
format-check: test-deps
	clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

# make run   builds the Release server and runs it from the repository root.
# make test  builds and runs every test: a normal build, an AddressSanitizer +
#            UndefinedBehaviorSanitizer build, and the concurrency tests under
#            ThreadSanitizer.
# make bench builds the benchmarks and runs the load benchmark.
# make fuzz  builds the libFuzzer targets (clang-19) and fuzzes each for
#            FUZZ_SECONDS (default 60); new inputs and reproducers go to
#            fuzz-out/. make fuzz-smoke, part of make test, runs each target
#            over its committed corpus only.

# What building the server needs; the tests need more.
PACKAGES := cmake ninja-build g++ libboost1.81-dev libboost-json1.81-dev \
            libboost-stacktrace1.81-dev libfmt-dev libssl-dev libicu-dev \
            pkg-config libhiredis-dev
TEST_PACKAGES := libgtest-dev libbenchmark-dev clang-format chromium prometheus redis-server
BENCH_PACKAGES := wrk nginx-light
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

.PHONY: run test deps test-deps build build-api build-asan build-tsan test-normal test-asan \
        test-tsan bench fmt format-check build-fuzz fuzz fuzz-smoke

deps:
	@bash scripts/ensure-packages.sh $(PACKAGES)

test-deps: deps
	@bash scripts/ensure-packages.sh $(TEST_PACKAGES)

# The server binary alone, for make run.
build-api: deps
	@$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS) --target api

build: test-deps
	@$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: test-deps
	@$(CMAKE_CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)

build-tsan: test-deps
	@$(CMAKE_CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)

run: build-api
	exec ./build/api

test-normal: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Concurrency tests are the suites whose names end in ConcurrencyTest.
test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'ConcurrencyTest'

# libFuzzer targets: clang-19 with coverage, ASan and UBSan (see fuzz/).
build-fuzz: test-deps
	@bash scripts/ensure-packages.sh $(FUZZ_PACKAGES)
	@$(CMAKE_CONFIGURE) -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DFUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_all

fuzz: build-fuzz
	bash fuzz/run.sh fuzz build-fuzz $(FUZZ_SECONDS)

fuzz-smoke: build-fuzz
	bash fuzz/run.sh smoke build-fuzz

test: format-check test-normal test-asan test-tsan fuzz-smoke

bench: build
	@bash scripts/ensure-packages.sh $(BENCH_PACKAGES)
	bash bench/load.sh

fmt:
	clang-format -i $$(git ls-files '*.cc' '*.h')

# Fails when a source file is not formatted as .clang-format says.
format-check: test-deps
	clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

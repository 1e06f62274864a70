// Benchmarks of the failure report: building one for a stack captured a few
// calls deep, the first time in the process (cold: the debug information is
// read), the first time on a new thread, and again on a thread that has built
// one before (warm), by one and by several threads at once. The counters show
// the resident memory the reports added; items_per_second counts reports of
// all threads.
//
// Run: build/bench/stacktrace/bench_stacktrace
//
// The cold benchmark runs one iteration and first, so it sees the process
// before any report was built.
#include <benchmark/benchmark.h>
#include <boost/stacktrace/stacktrace.hpp>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#include "internal/http/recovery.h"

using namespace catalogue;

namespace {

// The process's resident memory in kB, from /proc/self/status.
double ResidentKB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// A stack some calls deep, so the report has frames of this binary to resolve.
[[gnu::noinline]] boost::stacktrace::stacktrace CaptureAt(int depth) {
  if (depth == 0) return boost::stacktrace::stacktrace();
  boost::stacktrace::stacktrace stack = CaptureAt(depth - 1);
  benchmark::DoNotOptimize(depth);
  return stack;
}

const boost::stacktrace::stacktrace& CapturedStack() {
  static const boost::stacktrace::stacktrace stack = CaptureAt(8);
  return stack;
}

// Builds one report and sets the counters from the memory before and after.
void ReportOnce(benchmark::State& state) {
  const boost::stacktrace::stacktrace& stack = CapturedStack();
  double before = ResidentKB();
  for (auto _ : state) {
    benchmark::DoNotOptimize(http::FailureReport("boom", stack, true));
  }
  state.SetItemsProcessed(state.iterations());
  // Counters add up over threads; the first thread speaks for the process.
  if (state.thread_index() == 0) {
    state.counters["frames"] = static_cast<double>(stack.size());
    state.counters["rss_growth_kB"] = ResidentKB() - before;
  }
}

void BM_FailureReportFirstInProcess(benchmark::State& state) { ReportOnce(state); }
BENCHMARK(BM_FailureReportFirstInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each iteration builds one report on a thread of its own; only the report
// is timed. A server thread meeting its first failure sees this cost.
void BM_FailureReportFirstOnNewThread(benchmark::State& state) {
  const boost::stacktrace::stacktrace& stack = CapturedStack();
  double before = ResidentKB();
  for (auto _ : state) {
    std::chrono::duration<double> took{};
    std::thread([&] {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(http::FailureReport("boom", stack, true));
      took = std::chrono::steady_clock::now() - start;
    }).join();
    state.SetIterationTime(took.count());
  }
  state.counters["rss_growth_kB"] = ResidentKB() - before;
}
BENCHMARK(BM_FailureReportFirstOnNewThread)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FailureReportWarm(benchmark::State& state) {
  benchmark::DoNotOptimize(http::FailureReport("boom", CapturedStack(), true));
  ReportOnce(state);
}
BENCHMARK(BM_FailureReportWarm)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

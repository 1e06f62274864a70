// Benchmarks of the metrics hot path, beside one shared atomic counter that
// every thread increments: what recording costs a request on one thread and
// on several at once, and what a scrape costs.
//
// Run: build/bench/metrics/bench_metrics
//
// The per-thread cells keep each thread on its own cache lines, so their cost
// per operation should stay flat as threads are added; the shared atomic's
// cache line moves between cores on every increment.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/metrics/metrics.h"

using namespace catalogue;

namespace {

constexpr int kMaxThreads = 8;

// The request families, shared by every benchmark thread.
struct Families {
  metrics::Registry registry;
  metrics::Counter& requests =
      registry.AddCounter("http_requests_total", "Requests.", {"method", "route", "code"});
  metrics::Counter& body = registry.AddCounter("http_request_body_bytes_total", "Body bytes.");
  metrics::Histogram& duration = registry.AddHistogram(
      "http_request_duration_seconds", "Durations.", {"route"}, metrics::kLatencyBuckets);
  metrics::Gauge& in_flight = registry.AddGauge("http_requests_in_flight", "In flight.");
};

Families& Shared() {
  static Families families;
  return families;
}

void BM_SharedAtomicFetchAdd(benchmark::State& state) {
  static std::atomic<std::uint64_t> shared{0};
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(shared.load());
}
BENCHMARK(BM_SharedAtomicFetchAdd)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_CounterInc(benchmark::State& state) {
  metrics::Counter& body = Shared().body;
  for (auto _ : state) body.Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_KeptChildInc(benchmark::State& state) {
  const metrics::Counter::Child child = Shared().requests.Labels({"GET", "/health", "200"});
  for (auto _ : state) child.Inc();
}
BENCHMARK(BM_KeptChildInc)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_LabelsLookupInc(benchmark::State& state) {
  metrics::Counter& requests = Shared().requests;
  // The request path's label values arrive as views of its own strings.
  const std::string method = "POST", route = "/v1/produce/{code}", code = "201";
  for (auto _ : state) requests.Labels({method, route, code}).Inc();
}
BENCHMARK(BM_LabelsLookupInc)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  const metrics::Histogram::Child health = Shared().duration.Labels({"/health"});
  double seconds = 0.00003;
  for (auto _ : state) {
    health.Observe(seconds);
    seconds = seconds < 20 ? seconds * 1.5 : 0.00003;  // walk every bucket
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_GaugeIncDec(benchmark::State& state) {
  metrics::Gauge& in_flight = Shared().in_flight;
  for (auto _ : state) {
    in_flight.Inc();
    in_flight.Dec();
  }
}
BENCHMARK(BM_GaugeIncDec)->ThreadRange(1, kMaxThreads)->UseRealTime();

// A scrape of the request families with state.range(0) routes x 9 methods x
// 3 codes children, from one thread's cells.
void BM_Render(benchmark::State& state) {
  metrics::Registry registry;
  metrics::Counter& requests =
      registry.AddCounter("http_requests_total", "Requests.", {"method", "route", "code"});
  metrics::Histogram& duration = registry.AddHistogram(
      "http_request_duration_seconds", "Durations.", {"route"}, metrics::kLatencyBuckets);
  const std::string_view methods[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                      "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (int r = 0; r < state.range(0); ++r) {
    const std::string route = "/route/" + std::to_string(r);
    duration.Labels({route}).Observe(0.001);
    for (std::string_view m : methods) {
      for (std::string_view code : {"200", "404", "500"}) requests.Labels({m, route, code}).Inc();
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = registry.Render().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)->Arg(5)->Arg(50);

}  // namespace

BENCHMARK_MAIN();

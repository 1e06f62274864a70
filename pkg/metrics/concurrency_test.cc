// Many threads recording while others scrape: totals exact at the end, and no
// scrape ever sees a counter go back, even as threads exit and fold away.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/registry.h"
#include "pkg/metrics/test_samples.h"

namespace catalogue::metrics {
namespace {

using testing::SampleValue;

// The expected values below need the threads per wave and the records per thread to divide evenly
// by the routes. The number of routes must also be even, so that a route sees only even or only
// odd record numbers.
constexpr int kWaves = 4;
constexpr int kThreadsPerWave = 8;
constexpr int kRecordsPerThread = 20000;
constexpr int kRoutes = 4;

std::string Route(int n) { return fmt::format("/r{}", n); }

// Holds references into the registry, so the registry must outlive it. Building it before the
// scraper starts means the unlabelled families exist from the first scrape.
struct Families {
  explicit Families(Registry& r)
      : plain(r.AddCounter("plain_total", "P.")),
        by_route(r.AddCounter("by_route_total", "B.", {"route"})),
        in_flight(r.AddGauge("in_flight", "I.")),
        duration(r.AddHistogram("d_seconds", "D.", {"route"}, {0.5, 1})) {}
  Counter& plain;
  Counter& by_route;
  Gauge& in_flight;
  Histogram& duration;
};

// Scrapes until told to stop, failing if a counter ever decreases.
void ScrapeWhile(const Registry& registry, const std::atomic<bool>& done, int& scrapes) {
  double last_plain = 0;
  double last_count = 0;
  while (!done.load()) {
    const std::string text = registry.Render();
    // A missing sample becomes -1 and fails the check against 0, so this counter must be rendered
    // even before its first increment. The labelled child below may not exist yet, so there
    // absence counts as 0.
    const double plain = SampleValue(text, "plain_total").value_or(-1);
    const double count = SampleValue(text, "d_seconds_count{route=\"/r0\"}").value_or(0);
    // A failed ASSERT returns from this function only, which ends the scraper thread while the
    // recording threads run on.
    ASSERT_GE(plain, last_plain);
    ASSERT_GE(count, last_count);
    const double in_flight = SampleValue(text, "in_flight").value_or(-1);
    ASSERT_GE(in_flight, 0);  // every thread adds before it takes away
    // A wave is joined before the next begins, so at most eight threads are between their
    // increment and decrement.
    ASSERT_LE(in_flight, kThreadsPerWave);
    last_plain = plain;
    last_count = count;
    ++scrapes;
  }
}

TEST(MetricsConcurrencyTest, TotalsAreExactWhileThreadsComeAndGoUnderScrapes) {
  Registry registry;
  Families f(registry);
  std::atomic<bool> done{false};
  int scrapes = 0;
  // std::thread copies its arguments, hence the reference wrappers. The plain int is written by
  // the scraper and read here only after the join.
  std::thread scraper(ScrapeWhile, std::cref(registry), std::cref(done), std::ref(scrapes));

  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerWave; ++t) {
      threads.emplace_back([&f, t] {
        f.in_flight.Inc();
        // One handle is kept for the whole loop while the loop also looks children up anew, so
        // both ways of reaching the same child are summed together.
        const Counter::Child kept = f.by_route.Labels({Route(t % kRoutes)});
        for (int i = 0; i < kRecordsPerThread; ++i) {
          f.plain.Inc();
          kept.Inc();
          f.by_route.Labels({Route(i % kRoutes)}).Add(2);
          // 0.25 and 0.75 are exact in binary, so the sums can be compared for equality whatever
          // order the threads are added in.
          f.duration.Labels({Route(i % kRoutes)}).Observe(i % 2 == 0 ? 0.25 : 0.75);
        }
        f.in_flight.Dec();
      });
    }
    for (auto& t : threads) t.join();
  }
  // Stops the scraper only after the last wave has been joined, so scrapes overlap with every
  // wave's exit.
  done.store(true);
  scraper.join();

  const std::string text = registry.Render();
  constexpr double kThreads = kWaves * kThreadsPerWave;
  EXPECT_EQ(SampleValue(text, "plain_total"), kThreads * kRecordsPerThread);
  EXPECT_EQ(SampleValue(text, "in_flight"), 0);
  for (int r = 0; r < kRoutes; ++r) {
    SCOPED_TRACE(Route(r));
    const std::string labels = fmt::format("{{route=\"{}\"}}", Route(r));
    // Kept handles: the threads whose t % kRoutes == r, one per record each;
    // lookups: a quarter of every thread's records, two each.
    const double kept = kThreads / kRoutes * kRecordsPerThread;
    const double looked_up = kThreads * kRecordsPerThread / kRoutes * 2;
    // For each route 8 threads keep a handle, giving 160,000, and the lookups give 160,000 times
    // 2, so 480,000 in total.
    EXPECT_EQ(SampleValue(text, fmt::format("by_route_total{}", labels)), kept + looked_up);
    const double observed = kThreads * kRecordsPerThread / kRoutes;
    EXPECT_EQ(SampleValue(text, fmt::format("d_seconds_count{}", labels)), observed);
    // Route r gets the records with i % 4 == r, so i has the parity of r: 160,000 observations sum
    // to 40,000 on even routes and 120,000 on odd ones.
    EXPECT_EQ(SampleValue(text, fmt::format("d_seconds_sum{}", labels)),
              observed * (r % 2 == 0 ? 0.25 : 0.75));
  }
  // Without a completed scrape the checks in the scraper would have proved nothing.
  EXPECT_GT(scrapes, 0);
}

TEST(MetricsConcurrencyTest, FamiliesAndChildrenMadeDuringScrapesCountFromTheStart) {
  Registry registry;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) (void)registry.Render();
  });
  constexpr int kThreads = 6;
  // Six families of 300 children make 1,800 slots for each thread, more than seven chunks of 256.
  constexpr int kChildren = 300;  // enough slots per thread for several chunks of cells
  std::vector<Counter*> families(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Families are added while the scraper is already rendering, and the pointers kept here must
    // stay valid as later ones are added.
    families[t] = &registry.AddCounter(fmt::format("f{}_total", t), "F.", {"n"});
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kChildren; ++n) {
        // Every thread makes children in every family, racing to create each.
        for (Counter* family : families) family->Labels({std::to_string(n)}).Add(t + 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  scraper.join();

  const std::string text = registry.Render();
  // Thread t adds t + 1 once to each child, so each must show 1 + 2 + ... + 6 = 21. An amount lost
  // in a race to create the child would leave less.
  constexpr double kSumOfThreads = kThreads * (kThreads + 1) / 2;
  for (int t = 0; t < kThreads; ++t) {
    for (int n : {0, kChildren / 2, kChildren - 1}) {
      const std::string series = fmt::format("f{}_total{{n=\"{}\"}}", t, n);
      SCOPED_TRACE(series);
      EXPECT_EQ(SampleValue(text, series), kSumOfThreads);
    }
  }
}

}  // namespace
}  // namespace catalogue::metrics

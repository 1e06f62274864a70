/*
 * Checks that recorded values survive the life cycle of the threads that recorded them: exited,
 * still running, or in the middle of exiting. The tests go through a Registry and read the
 * rendered text back with SampleValue, so they cover the path from a thread's cells to the scrape.
 * Joining a worker before rendering is what makes its folded cells visible in the result.
 */
#include "pkg/metrics/cells.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/metrics/registry.h"
#include "pkg/metrics/test_samples.h"

namespace catalogue::metrics {
namespace {

using testing::SampleValue;

// Later rounds fold into totals that already hold earlier ones, so overwriting instead of adding
// would show. The 12 threads each observe 0.5 and 2, which gives 24 observations with sum 30, of
// which only the 12 smaller ones fall in the bucket up to 1.
TEST(ThreadCellsTest, CountsOfThreadsThatExitedAreKept) {
  Registry registry;
  Counter& plain = registry.AddCounter("plain_total", "P.");
  Counter& labelled = registry.AddCounter("labelled_total", "L.", {"route"});
  Histogram& duration = registry.AddHistogram("d_seconds", "D.", {}, {1});
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        plain.Add(10);
        labelled.Labels({"/health"}).Inc();
        duration.Observe(0.5);
        duration.Observe(2);
      });
    }
    for (auto& t : threads) t.join();
  }
  const std::string text = registry.Render();
  EXPECT_EQ(SampleValue(text, "plain_total"), 120);
  EXPECT_EQ(SampleValue(text, "labelled_total{route=\"/health\"}"), 12);
  EXPECT_EQ(SampleValue(text, "d_seconds_bucket{le=\"1\"}"), 12);
  EXPECT_EQ(SampleValue(text, "d_seconds_count"), 24);
  EXPECT_EQ(SampleValue(text, "d_seconds_sum"), 30);
}

TEST(ThreadCellsTest, AGaugeRaisedOnOneThreadAndLoweredOnAnotherNetsOut) {
  Registry registry;
  Gauge& in_flight = registry.AddGauge("in_flight", "I.");
  std::thread([&] { in_flight.Add(5); }).join();
  EXPECT_EQ(SampleValue(registry.Render(), "in_flight"), 5);
  // This thread never saw the 5, so its own cell goes below zero and wraps. Only the wrapping sum
  // over threads is meaningful: 5 - 3 - 1 = 1.
  std::thread([&] { in_flight.Add(-3); }).join();
  in_flight.Dec();
  EXPECT_EQ(SampleValue(registry.Render(), "in_flight"), 1);
}

TEST(ThreadCellsTest, ChildrenMadeAfterAThreadStartedRecordToo) {
  Registry registry;
  Counter& early = registry.AddCounter("early_total", "E.");
  early.Inc();  // this thread's cells exist before the next families
  std::vector<Counter*> late;
  for (int i = 0; i < 40; ++i) {
    // Enough slots to need more than one chunk of cells.
    late.push_back(&registry.AddCounter(fmt::format("late_{}_total", i), "L.", {"n"}));
    // 40 families of 10 children take 400 slots, beyond the 256 of one chunk.
    for (int n = 0; n < 10; ++n) late.back()->Labels({std::to_string(n)}).Add(i);
  }
  const std::string text = registry.Render();
  EXPECT_EQ(SampleValue(text, "early_total"), 1);
  // Adding 0 still creates the child, and the sample must be present with value 0, not absent.
  EXPECT_EQ(SampleValue(text, "late_0_total{n=\"9\"}"), 0);
  EXPECT_EQ(SampleValue(text, "late_39_total{n=\"0\"}"), 39);
  EXPECT_EQ(SampleValue(text, "late_39_total{n=\"9\"}"), 39);
}

TEST(ThreadCellsTest, RegistriesOnOneThreadKeepTheirOwnCounts) {
  Registry a;
  Registry b;
  Counter& in_a = a.AddCounter("c_total", "C.");
  Counter& in_b = b.AddCounter("c_total", "C.");
  // Alternating makes the thread switch registries at every step, so cells cached for one must not
  // serve the other.
  for (int i = 0; i < 5; ++i) {
    in_a.Inc();
    in_b.Add(2);
  }
  EXPECT_EQ(SampleValue(a.Render(), "c_total"), 5);
  EXPECT_EQ(SampleValue(b.Render(), "c_total"), 10);
}

TEST(ThreadCellsTest, AThreadOutlivesARegistryItRecordedInto) {
  std::optional<Registry> first(std::in_place);
  std::unique_ptr<Registry> second;
  std::thread worker([&] {
    first->AddCounter("c_total", "C.").Inc();
    // The registry goes away while this thread is still running and has recorded into it. What the
    // thread remembers of it must not be taken for the next registry, even if that one reuses the
    // freed memory.
    first.reset();
    second = std::make_unique<Registry>();
    second->AddCounter("c_total", "C.").Add(7);
  });
  worker.join();
  EXPECT_EQ(SampleValue(second->Render(), "c_total"), 7);
}

// Records from a thread-local destructor, which may run after the thread's
// cells were folded away.
struct RecordsWhenDestroyed {
  Counter* counter = nullptr;
  // The pointer stays null in an object that was never given a counter, and then nothing is
  // recorded.
  ~RecordsWhenDestroyed() {
    if (counter != nullptr) counter->Add(3);
  }
};

TEST(ThreadCellsTest, RecordsMadeWhileAThreadExitsAreKept) {
  Registry registry;
  Counter& c = registry.AddCounter("late_total", "L.");
  std::thread([&] {
    // Made before the thread's cells, so destroyed after them.
    thread_local RecordsWhenDestroyed late;
    late.counter = &c;
    // Attaches the thread's cells. At exit they are folded with this 1, then the older object's
    // destructor adds 3 straight to the retired totals, giving 4.
    c.Inc();
  }).join();
  EXPECT_EQ(SampleValue(registry.Render(), "late_total"), 4);
}

}  // namespace
}  // namespace catalogue::metrics

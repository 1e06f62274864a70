// Many appenders at once, with snapshots taken while they append: every
// acknowledged record is replayed, each appender's in its order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/journal/journal.h"
#include "pkg/journal/test_files.h"

namespace catalogue::journal {
namespace {

using testing::OpenCollecting;
using testing::TempDir;

// Records are "<thread>:<n>".
std::pair<int, int> Parse(const std::string& record) {
  const std::size_t colon = record.find(':');
  return {std::stoi(record.substr(0, colon)), std::stoi(record.substr(colon + 1))};
}

TEST(JournalConcurrencyTest, ConcurrentAppendersShareSyncsAndLoseNothing) {
  constexpr int kAppenders = 8;
  constexpr int kPerThread = 200;
  TempDir dir;
  const std::string path = dir.File("produce");
  std::vector<std::string> none;
  auto opened = OpenCollecting(path, none);
  ASSERT_TRUE(opened.has_value());
  Journal& journal = *opened->journal;

  // The state a snapshot copies: records in the order they were appended.
  // Appending under the same lock that orders snapshots gives the caller's
  // side of the BeginSnapshot contract.
  std::mutex state_mu;
  std::vector<std::string> state;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string record = std::to_string(t) + ":" + std::to_string(i);
        std::promise<errors::Status> outcome;
        {
          std::lock_guard lock(state_mu);
          state.push_back(record);
          const std::string_view batch[] = {record};
          journal.Append(batch, [&outcome](errors::Status st) { outcome.set_value(st); });
        }
        if (!outcome.get_future().get()) ++failures;
        if (t == 0 && i % 50 == 25) {
          std::promise<errors::Status> done;
          errors::Status begun;
          {
            std::lock_guard lock(state_mu);
            begun = journal.BeginSnapshot(std::make_unique<testing::VectorSource>(state),
                                          [&done](errors::Status st) { done.set_value(st); });
          }
          if (!begun || !done.get_future().get()) ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const Stats stats = journal.GetStats();
  EXPECT_EQ(stats.snapshots, 4u);
  EXPECT_GE(stats.syncs, 1u);
  EXPECT_LE(stats.syncs, stats.synced_records);
  opened->journal.reset();

  std::vector<std::string> records;
  ASSERT_TRUE(OpenCollecting(path, records).has_value());
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kAppenders * kPerThread));
  std::map<int, int> next;
  for (const std::string& r : records) {
    const auto [t, i] = Parse(r);
    ASSERT_EQ(i, next[t]) << r;
    next[t] = i + 1;
  }
}

}  // namespace
}  // namespace catalogue::journal

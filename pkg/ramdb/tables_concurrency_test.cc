#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/ram.h"

namespace catalogue::ramdb {
namespace {

constexpr int kThreads = 8;
constexpr char kColumn[] = "produce_code";

RecordPtr item(const std::string& key, const std::string& json = "{}") {
  return NewRecord(key, kColumn, json);
}

// Joins the parts into one text (operator+ chains trip a false -Wrestrict
// warning of g++ 12 at -O3).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

std::string KeyOf(std::string_view prefix, int n) { return cat({prefix, std::to_string(n)}); }

std::shared_ptr<Table> NewTable(Database& db) {
  EXPECT_TRUE(db.CreateTable("produce", {kColumn}));
  return db.From("produce");
}

// Runs body(thread) on kThreads threads at once and waits for all of them.
template <class Body>
void OnThreads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (std::thread& thread : threads) thread.join();
}

TEST(TableConcurrencyTest, OneOfSameIdInsertsWins) {
  constexpr int kRounds = 300;
  std::unique_ptr<Database> db = NewDatabase();
  std::shared_ptr<Table> table = NewTable(*db);
  // winner[round] is the thread whose insert succeeded; other outcomes count.
  std::vector<std::atomic<int>> wins(kRounds);
  std::vector<std::atomic<int>> winner(kRounds);
  std::atomic<int> otherErrors = 0;
  std::barrier start(kThreads);
  OnThreads([&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      RecordPtr mine = item(KeyOf("key-", round), std::to_string(t));
      start.arrive_and_wait();
      errors::Status inserted = table->Insert(mine);
      if (inserted) {
        wins[round].fetch_add(1);
        winner[round].store(t);
      } else if (!(inserted.error() == ErrRecordExists)) {
        otherErrors.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(otherErrors.load(), 0);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(wins[round].load(), 1) << "round " << round;
    RecordPtr stored = *table->Get(kColumn, KeyOf("key-", round));
    EXPECT_EQ(stored->Value(), std::to_string(winner[round].load()));
  }
  EXPECT_EQ(table->Select(kColumn)->size(), static_cast<std::size_t>(kRounds));
}

TEST(TableConcurrencyTest, OneOfSameIdDeletesWins) {
  constexpr int kKeys = 2000;
  std::unique_ptr<Database> db = NewDatabase();
  std::shared_ptr<Table> table = NewTable(*db);
  for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(table->Insert(item(KeyOf("key-", k))));
  std::vector<std::atomic<int>> deleted(kKeys);
  std::atomic<int> otherErrors = 0;
  OnThreads([&](int t) {
    // Every thread deletes every key, each starting at another place.
    for (int i = 0; i < kKeys; ++i) {
      int k = (i + t * kKeys / kThreads) % kKeys;
      errors::Status done = table->Delete(item(KeyOf("key-", k)));
      if (done) {
        deleted[k].fetch_add(1);
      } else if (!(done.error() == ErrNoRecord)) {
        otherErrors.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(otherErrors.load(), 0);
  for (int k = 0; k < kKeys; ++k) ASSERT_EQ(deleted[k].load(), 1) << "key " << k;
  EXPECT_TRUE(table->Select(kColumn)->empty());
}

// Writers each insert their own keys in order and then delete them in the
// same order, while readers select and get. Because every change is whole and
// serialised, a Select must list, for each writer, a run of its keys with no
// gap: those inserted so far less those deleted so far.
TEST(TableConcurrencyTest, SelectSeesWholeChangesOnly) {
  constexpr int kWriters = 4;
  constexpr int kKeysPerWriter = 1500;
  std::unique_ptr<Database> db = NewDatabase();
  std::shared_ptr<Table> table = NewTable(*db);

  auto writerKey = [](int w, int s) {
    return cat({"w", std::to_string(w), "-", std::to_string(s)});
  };
  std::unordered_map<std::string, std::pair<int, int>> keyToWriterAndSeq;
  for (int w = 0; w < kWriters; ++w) {
    for (int s = 0; s < kKeysPerWriter; ++s) {
      keyToWriterAndSeq[writerKey(w, s)] = {w, s};
    }
  }

  std::atomic<int> writersDone = 0;
  std::atomic<int> faults = 0;
  std::atomic<int> selects = 0;
  OnThreads([&](int t) {
    if (t < kWriters) {
      for (int s = 0; s < kKeysPerWriter; ++s) {
        if (!table->Insert(item(writerKey(t, s), writerKey(t, s)))) faults.fetch_add(1);
      }
      for (int s = 0; s < kKeysPerWriter; ++s) {
        if (!table->Delete(item(writerKey(t, s)))) faults.fetch_add(1);
      }
      writersDone.fetch_add(1);
      return;
    }
    while (writersDone.load() < kWriters || selects.load() < 50) {
      std::vector<RecordPtr> listed = *table->Select(kColumn);
      selects.fetch_add(1);
      std::vector<int> low(kWriters, kKeysPerWriter), high(kWriters, -1), count(kWriters, 0);
      for (std::size_t i = 0; i < listed.size(); ++i) {
        const Record& r = *listed[i];
        if (i > 0 && !listed[i - 1]->Less(r)) faults.fetch_add(1);
        if (r.Value() != r.Key()) faults.fetch_add(1);
        auto [w, s] = keyToWriterAndSeq.at(std::string(r.Key()));
        low[w] = std::min(low[w], s);
        high[w] = std::max(high[w], s);
        ++count[w];
      }
      for (int w = 0; w < kWriters; ++w) {
        if (count[w] > 0 && count[w] != high[w] - low[w] + 1) faults.fetch_add(1);
      }
      // A Get finds a key whole or not at all.
      std::string probe = writerKey(t % kWriters, static_cast<int>(listed.size()) % kKeysPerWriter);
      errors::Result<RecordPtr> got = table->Get(kColumn, probe);
      if (got ? (*got)->Value() != probe : !(got.error() == ErrNoRecord)) {
        faults.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(table->Select(kColumn)->empty());
}

TEST(TableConcurrencyTest, DifferentIdsAllLand) {
  constexpr int kKeysPerThread = 2000;
  std::unique_ptr<Database> db = NewDatabase();
  std::shared_ptr<Table> table = NewTable(*db);
  std::atomic<int> faults = 0;
  OnThreads([&](int t) {
    for (int k = 0; k < kKeysPerThread; ++k) {
      std::string key = cat({std::to_string(t), ":", std::to_string(k)});
      if (!table->Insert(item(key))) faults.fetch_add(1);
      if (!table->Get(kColumn, key)) faults.fetch_add(1);
      if (k % 100 == 0 && !table->HasIndex(kColumn)) faults.fetch_add(1);
    }
  });
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(table->Select(kColumn)->size(), static_cast<std::size_t>(kThreads * kKeysPerThread));
}

TEST(TableConcurrencyTest, IndexCreationAlongsideRecordOperations) {
  std::unique_ptr<Database> db = NewDatabase();
  std::shared_ptr<Table> table = NewTable(*db);
  std::atomic<int> faults = 0;
  OnThreads([&](int t) {
    for (int k = 0; k < 200; ++k) {
      std::string column = KeyOf("c", k);
      if (t == 0) {
        if (!table->CreateIndex(column)) faults.fetch_add(1);
      } else {
        (void)table->HasIndex(column);
        std::string key = cat({std::to_string(t), ":", std::to_string(k)});
        if (!table->Insert(item(key))) faults.fetch_add(1);
        errors::Result<std::vector<RecordPtr>> listed = table->Select(column);
        if (!listed && !(listed.error() == ErrNoIndex)) faults.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(table->HasIndex("c199"));
}

// Every thread adds one to a shared counter kept as a record's value, by
// reading it and replacing it only if it is still the value read. With the
// test and the change in one hold of the lock no increment is lost: the
// final value is the number of replaces that succeeded.
TEST(TableConcurrencyTest, CompareAndReplaceLosesNoUpdate) {
  constexpr int kIncrements = 2000;
  std::unique_ptr<Database> db = NewDatabase();
  std::shared_ptr<Table> table = NewTable(*db);
  ASSERT_TRUE(table->Insert(item("counter", "0")));
  std::atomic<int> succeeded = 0;
  std::atomic<int> refused = 0;
  OnThreads([&](int) {
    for (int done = 0; done < kIncrements;) {
      const std::string seen(table->Get(kColumn, "counter").value()->Value());
      const std::string next = std::to_string(std::stoi(seen) + 1);
      auto still = [&seen](const Record* stored) {
        return stored != nullptr && stored->Value() == seen;
      };
      if (table->ReplaceIf(item("counter", next), still)) {
        ++done;
        succeeded.fetch_add(1);
      } else {
        refused.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(succeeded.load(), kThreads * kIncrements);
  EXPECT_EQ(table->Get(kColumn, "counter").value()->Value(),
            std::to_string(kThreads * kIncrements));
}

}  // namespace
}  // namespace catalogue::ramdb

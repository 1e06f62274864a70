/*
 * Races many coroutines on several threads to insert overlapping batches into one Redis table,
 * then compares their own tallies with what the table holds. If two racers were both told that
 * they stored the same id, the sum of the tallies would exceed the count. Tallies are kept per
 * racer and summed after the futures finish, so they need no lock.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "internal/redisdb/redis_ramdb.h"
#include "internal/redisdb/redis_testing.h"
#include "pkg/ramdb/errors.h"

namespace redisdb {
namespace {

namespace asio = boost::asio;

// In all 4 * 32 * 20 * 5 = 12800 insert attempts fall on 500 keys, so refusals are certain.
constexpr int kThreads = 4;
constexpr int kCoroutines = 32;  // per thread
constexpr int kBatches = 20;     // per coroutine
constexpr int kKeys = 500;

struct Tally {
  std::size_t stored = 0;
  int refused = 0;  // batches that ended at a stored id
  int wrong = 0;    // any other outcome
};

// Batches of 5 keys from an overlapping range, so that coroutines race for
// the same ids; then reads of what they stored.
asio::awaitable<Tally> Racer(interfaces::RamDB& db, int seed) {
  Tally tally;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<ramdb::RecordPtr> batch;
    for (int i = 0; i < 5; ++i) {
      // Neighbours overlap: seed 0 in batch 1 tries keys 5 to 9, seed 1 in batch 0 tries 7 to 11.
      batch.push_back(ramdb::NewRecord(std::to_string((seed * 7 + b * 5 + i) % kKeys), "code",
                                       std::to_string(seed)));
    }
    interfaces::InsertOutcome outcome = co_await db.InsertBatch(batch);
    tally.stored += outcome.stored;
    if (outcome.status) continue;
    if (outcome.status.error() == ramdb::ErrRecordExists) {
      ++tally.refused;
    } else {
      ++tally.wrong;
    }
    // outcome.stored is the index of the record that was refused. Its id was already stored, and
    // nothing here deletes, so a read must find it.
    auto found = co_await db.Get("code", batch[outcome.stored]->Key());
    if (!found || (*found)->Key() != batch[outcome.stored]->Key()) ++tally.wrong;
  }
  co_return tally;
}

TEST(RedisRamDBConcurrencyTest, CoroutinesOnSeveralThreadsStoreEachIdOnce) {
  auto server = redis::TestServer::Start();
  ASSERT_TRUE(server) << server.error();
  testing::Loops loops((*server)->URL(), kThreads);
  ASSERT_TRUE(loops.WaitAvailable());
  auto db = NewRedisRamDB(loops.Pool(), "t", "code");
  std::vector<std::future<Tally>> racers;
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kCoroutines; ++c) {
      racers.push_back(asio::co_spawn(loops.Loop(t).Context(), Racer(*db, t * kCoroutines + c),
                                      asio::use_future));
    }
  }
  Tally total;
  // get() blocks until that racer is done, so the checks below see a table at rest.
  for (auto& racer : racers) {
    Tally t = racer.get();
    total.stored += t.stored;
    total.refused += t.refused;
    total.wrong += t.wrong;
  }
  EXPECT_EQ(total.wrong, 0);
  EXPECT_GT(total.refused, 0) << "the racers met";
  auto count = loops.Loop().Run([&] { return db->Count("code"); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, total.stored) << "every id stored was counted by exactly one racer";
  auto all = loops.Loop(1).Run([&] { return db->Select("code"); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), total.stored);
}

}  // namespace
}  // namespace redisdb

/*
 * Checks that concurrent batch inserts into one shared store count each id once. Coroutines spread
 * over several io_context threads keep a tally each, handed back through futures and summed on the
 * test thread, so the counters need no lock. The sum is then compared with what the store counts
 * and lists.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "internal/redisdb/redis_store.h"
#include "internal/redisdb/redis_testing.h"

namespace catalogue::redisdb {
namespace {

namespace asio = boost::asio;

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
asio::awaitable<Tally> Racer(produce::Store& store, int seed) {
  Tally tally;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> keys;
    produce::ItemBatch batch;
    for (int i = 0; i < 5; ++i) {
      // Five ids in a row, so none repeats within a batch. Seed 0's batch 1 has 5 to 9 and seed
      // 1's batch 0 has 7 to 11: they clash on 7, 8 and 9.
      keys.push_back(std::to_string((seed * 7 + b * 5 + i) % kKeys));
      batch.Add(keys.back(), std::to_string(seed));
    }
    produce::BatchOutcome outcome = co_await store.InsertNew(std::move(batch));
    // Added before the status is looked at, since items ahead of a refused one stay stored.
    tally.stored += outcome.stored;
    if (outcome.status) continue;
    if (outcome.status.error() == produce::ErrItemExists) {
      ++tally.refused;
    } else {
      ++tally.wrong;
    }
    // With stored at 2, keys[2] was the one refused; nothing here removes items, so it must be
    // found.
    auto found = co_await store.Find(keys[outcome.stored]);
    if (!found || found->key != keys[outcome.stored]) ++tally.wrong;
  }
  co_return tally;
}

TEST(RedisStoreConcurrencyTest, CoroutinesOnSeveralThreadsStoreEachIdOnce) {
  auto server = redis::TestServer::Start();
  ASSERT_TRUE(server) << server.error();
  testing::Loops loops((*server)->URL(), kThreads);
  ASSERT_TRUE(loops.WaitAvailable());
  auto db = NewRedisStore(loops.Pool());
  std::vector<std::future<Tally>> racers;
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kCoroutines; ++c) {
      racers.push_back(asio::co_spawn(loops.Loop(t).Context(), Racer(*db, t * kCoroutines + c),
                                      asio::use_future));
    }
  }
  Tally total;
  for (auto& racer : racers) {
    // Blocks until that coroutine ends and rethrows what it threw.
    Tally t = racer.get();
    total.stored += t.stored;
    total.refused += t.refused;
    total.wrong += t.wrong;
  }
  EXPECT_EQ(total.wrong, 0);
  EXPECT_GT(total.refused, 0) << "the racers met";
  auto count = loops.Loop().Run([&] { return db->Count(); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, total.stored) << "every id stored was counted by exactly one racer";
  // Needs kThreads of at least 2.
  auto all = loops.Loop(1).Run([&] { return db->List({std::nullopt, SIZE_MAX}); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items.size(), total.stored);
}

}  // namespace
}  // namespace catalogue::redisdb

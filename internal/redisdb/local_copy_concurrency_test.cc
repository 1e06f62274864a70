#include "internal/redisdb/local_copy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "internal/redisdb/redis_store.h"
#include "internal/redisdb/redis_testing.h"

namespace catalogue::redisdb::local_copy_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kKeys = 40;
constexpr int kSteps = 300;

// Every item of a store, walked page by page.
asio::awaitable<std::map<std::string, std::string>> Everything(produce::Store& store) {
  std::map<std::string, std::string> items;
  produce::PageRequest request(std::nullopt, 100);
  for (;;) {
    errors::Result<produce::Page> page = co_await store.List(request);
    if (!page) co_return std::map<std::string, std::string>{{"", page.error().Message()}};
    for (auto& item : page->items) items[item.key] = item.bytes;
    if (!page->next) break;
    request.after = std::move(page->next);
  }
  co_return items;
}

// Posts, replaces and removes keys of its own prefix and of a shared one;
// after each change of an own key that succeeded, the store must answer it
// back at once. Gives how many reads did not.
asio::awaitable<int> Writer(produce::Store& store, std::string own, int seed) {
  int wrong = 0;
  for (int step = 0; step < kSteps; ++step) {
    const int n = (seed * 31 + step * 7) % kKeys;
    const bool shared = step % 3 == 0;
    const std::string key = (shared ? std::string("shared-") : own) + std::to_string(n);
    const std::string bytes = own + std::to_string(step);
    std::optional<std::string> expect;  // what an own key holds after the step; none: absent
    bool changed = false;
    switch (step % 4) {
      case 0:
      case 1: {
        produce::ItemBatch batch;
        batch.Add(key, bytes);
        batch.Add(key + "-b", bytes);
        produce::BatchOutcome out = co_await store.InsertNew(std::move(batch));
        changed = out.stored == 2;
        expect = bytes;
        break;
      }
      case 2: {
        // Named, not braced: g++ 12 frees a braced coroutine argument twice.
        produce::StoredItem item{key, bytes};
        produce::Expect anything;
        auto put = co_await store.Put(std::move(item), std::move(anything));
        changed = put.has_value();
        expect = bytes;
        break;
      }
      default:
        changed = (co_await store.Remove(key)).has_value();
    }
    if (!changed || shared) continue;
    auto found = co_await store.Find(key);
    if (expect ? !(found && found->bytes == *expect) : found.has_value()) ++wrong;
  }
  co_return wrong;
}

// Two writers at once, one through the copy on another thread than its
// follower and one straight to Redis (another instance): the copy answers
// its own writes at once, and ends holding what Redis holds.
TEST(LocalCopyConcurrencyTest, OwnWritesReadBackAtOnceAndTheCopyEndsAsRedis) {
  auto server = redis::TestServer::Start();
  ASSERT_TRUE(server) << server.error();
  redisdb::testing::Loops loops((*server)->URL(), 2);
  ASSERT_TRUE(loops.WaitAvailable());
  auto url = redis::ParseURL((*server)->URL());
  ASSERT_TRUE(url);
  auto writes = NewRedisStore(loops.Pool(), {}, true);
  auto copy = std::make_shared<LocalCopy>(loops.Loop(0).Context(), loops.Pool(), *url, writes,
                                          produce::Search::kKept);
  copy->Start();
  ASSERT_TRUE(redis::WaitFor([&] { return copy->Available(); }, 5s));

  std::future<int> own =
      asio::co_spawn(loops.Loop(1).Context(), Writer(*copy, "mine-", 1), asio::use_future);
  std::future<int> other =
      asio::co_spawn(loops.Loop(0).Context(), Writer(*writes, "theirs-", 2), asio::use_future);
  EXPECT_EQ(own.get(), 0) << "own writes not read back at once";
  EXPECT_EQ(other.get(), 0);

  const auto want = loops.Loop(1).Run([&] { return Everything(*writes); });
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(want.contains("")) << want.begin()->second;
  EXPECT_TRUE(redis::WaitFor(
      [&] { return loops.Loop(1).Run([&] { return Everything(*copy); }) == want; }, 5s));
  EXPECT_EQ(copy->Lag().events, 0u);
  copy->Stop();
}

}  // namespace
}  // namespace catalogue::redisdb::local_copy_test

// The journal under the memory store from many threads at once, each with an
// io_context of its own: every change answered as kept is replayed after a
// reopen, and the awaits complete on their own threads (run under TSan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/persist/durable.h"
#include "internal/produce/await_testing.h"
#include "pkg/journal/test_files.h"

namespace catalogue::persist {
namespace {

namespace asio = boost::asio;

std::shared_ptr<logging::Logger> Quiet() {
  return std::make_shared<logging::Logger>(logging::Level::Error, STDERR_FILENO);
}

// The store's items, key to bytes.
std::map<std::string, std::string> Items(produce::MemoryStore& store) {
  auto page = produce::testing::Await(store.List({std::nullopt, 1000000}));
  EXPECT_TRUE(page);
  std::map<std::string, std::string> out;
  if (page) {
    for (auto& item : page->items) out[item.key] = item.bytes;
  }
  return out;
}

// The keys of the store's items.
std::set<std::string> Keys(produce::MemoryStore& store) {
  std::set<std::string> keys;
  for (const auto& [key, bytes] : Items(store)) keys.insert(key);
  return keys;
}

// Runs the coroutine work(t) for each t below threads, each on a thread and
// an io_context of its own, and waits until all have ended.
template <class Work>
void OnThreads(int threads, Work work) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&work, t] {
      asio::io_context io;
      asio::co_spawn(io, work(t), asio::detached);
      io.run();
    });
  }
  for (auto& th : running) th.join();
}

TEST(DurableConcurrencyTest, ChangesAnsweredFromManyThreadsAreReplayed) {
  journal::testing::TempDir dir;
  const std::string path = dir.File("produce");
  constexpr int kThreads = 8;
  constexpr int kSteps = 200;
  struct Mode {
    const char* name;
    journal::SyncMode sync;
  };
  for (const Mode& mode :
       {Mode{"always", journal::SyncMode::kAlways},
        Mode{"everysec", journal::SyncMode::kEverySecond}, Mode{"off", journal::SyncMode::kOff}}) {
    SCOPED_TRACE(mode.name);
    std::set<std::string> expected;
    {
      auto store = std::make_shared<produce::MemoryStore>();
      auto opened = Durable::Open({.path = path, .sync = mode.sync}, store, Quiet());
      ASSERT_TRUE(opened) << opened.error();
      expected = Keys(*store);
      std::vector<std::set<std::string>> kept(kThreads);
      OnThreads(kThreads, [&](int t) -> asio::awaitable<void> {
        for (int i = 0; i < kSteps; ++i) {
          const std::string key =
              std::string(mode.name) + "-" + std::to_string(t) + "-" + std::to_string(i);
          produce::ItemBatch batch;
          batch.Add(key, "{\"n\":" + std::to_string(i) + "}");
          batch.Add(key + "-b", "{}");
          if ((co_await store->InsertNew(std::move(batch))).status) {
            kept[t].insert(key);
            kept[t].insert(key + "-b");
          }
          if (i % 2 == 0 && co_await store->Remove(key + "-b")) kept[t].erase(key + "-b");
        }
      });
      for (const auto& k : kept) {
        EXPECT_EQ(k.size(), std::size_t{kSteps + kSteps / 2});  // every step was answered as kept
        expected.insert(k.begin(), k.end());
      }
    }
    auto store = std::make_shared<produce::MemoryStore>();
    auto opened = Durable::Open({.path = path, .sync = mode.sync}, store, Quiet());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(Keys(*store), expected);
  }
}

// Snapshots read the store a page at a time while items are created,
// replaced and removed: the snapshot and the journal after it replay to the
// store's last state, item by item.
TEST(DurableConcurrencyTest, SnapshotsTakenWhileItemsChangeReplayToTheLastState) {
  journal::testing::TempDir dir;
  const std::string path = dir.File("produce");
  constexpr int kThreads = 4;
  constexpr int kKeys = 3000;
  std::map<std::string, std::string> last;
  {
    auto store = std::make_shared<produce::MemoryStore>();
    auto opened = Durable::Open({.path = path, .sync = journal::SyncMode::kOff}, store, Quiet());
    ASSERT_TRUE(opened) << opened.error();
    Durable& durable = **opened;
    std::atomic<bool> done = false;
    std::thread snapshots([&] {
      while (!done.load()) {
        (void)durable.Snapshot();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    OnThreads(kThreads, [&](int t) -> asio::awaitable<void> {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kKeys; ++i) {
          // Every thread works on the same keys, in its own order.
          const int k = (i * 7 + t * 1000) % kKeys;
          const std::string key = "item-" + std::to_string(k);
          const std::string bytes =
              "{\"t\":" + std::to_string(t) + ",\"r\":" + std::to_string(round) + "}";
          switch ((i + t + round) % 3) {
            case 0: {
              produce::ItemBatch batch;
              batch.Add(key, bytes);
              (void)co_await store->InsertNew(std::move(batch));
              break;
            }
            case 1: {
              // Made outside the co_await: g++ 12 mishandles
              // temporaries with destructors there.
              auto put = store->Put({key, bytes}, produce::Expect{});
              (void)co_await std::move(put);
              break;
            }
            default:
              (void)co_await store->Remove(key);
          }
        }
      }
    });
    done = true;
    snapshots.join();
    last = Items(*store);
    EXPECT_GT(durable.Stats().snapshots, 0u);  // snapshots were written during the changes
  }
  EXPECT_FALSE(last.empty());
  auto store = std::make_shared<produce::MemoryStore>();
  auto opened = Durable::Open({.path = path, .sync = journal::SyncMode::kOff}, store, Quiet());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(Items(*store) == last);
  EXPECT_EQ(store->Size().items, last.size());
}

}  // namespace
}  // namespace catalogue::persist

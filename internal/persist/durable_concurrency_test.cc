// The journal under the memory store from many threads at once, each with an
// io_context of its own: every change answered as kept is replayed after a
// reopen, and the awaits complete on their own threads (run under TSan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/persist/durable.h"
#include "internal/produce/await_testing.h"
#include "pkg/journal/test_files.h"

namespace persist {
namespace {

namespace asio = boost::asio;

std::shared_ptr<logging::Logger> Quiet() {
  return std::make_shared<logging::Logger>(logging::Level::Error, STDERR_FILENO);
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
      expected.clear();
      auto before = produce::testing::Await(store->List({std::nullopt, 1000000}));
      ASSERT_TRUE(before);
      for (const auto& item : before->items) expected.insert(item.key);
      std::vector<std::set<std::string>> kept(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          asio::io_context io;
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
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
              },
              asio::detached);
          io.run();
        });
      }
      for (auto& th : threads) th.join();
      for (const auto& k : kept) {
        EXPECT_EQ(k.size(), std::size_t{kSteps + kSteps / 2});  // every step was answered as kept
        expected.insert(k.begin(), k.end());
      }
    }
    auto store = std::make_shared<produce::MemoryStore>();
    auto opened = Durable::Open({.path = path, .sync = mode.sync}, store, Quiet());
    ASSERT_TRUE(opened) << opened.error();
    auto page = produce::testing::Await(store->List({std::nullopt, 1000000}));
    ASSERT_TRUE(page);
    std::set<std::string> replayed;
    for (const auto& item : page->items) replayed.insert(item.key);
    EXPECT_EQ(replayed, expected);
  }
}

}  // namespace
}  // namespace persist

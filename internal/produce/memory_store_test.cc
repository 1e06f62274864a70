#include "internal/produce/memory_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace produce {
namespace {

// The io_context counts the handlers it runs: a coroutine that awaits the
// store a hundred times runs in as many handlers as one that awaits nothing,
// so no operation suspended to the executor.
TEST(MemoryStoreTest, OperationsCompleteWithoutSuspending) {
  auto handlersOf = [](auto coroutine) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, coroutine(), boost::asio::detached);
    return io.run();
  };
  std::size_t idle = handlersOf([]() -> boost::asio::awaitable<void> { co_return; });
  std::shared_ptr<Store> store = NewMemoryStore();
  int answered = 0;
  std::size_t busy = handlersOf([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      std::string key = std::to_string(i);
      ItemBatch batch;
      batch.Add(key, "{}");
      if ((co_await store->InsertNew(std::move(batch))).status) ++answered;
      if (co_await store->Find(key)) ++answered;
      if (co_await store->List({std::nullopt, 5})) ++answered;
      if (co_await store->Count()) ++answered;
      if (co_await store->Remove(key)) ++answered;
    }
  });
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(busy, idle);
}

}  // namespace
}  // namespace produce

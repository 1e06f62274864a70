#include "internal/produce/memory_store.h"

#include "internal/produce/search.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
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

// Awaits one store call on a loop of the calling thread's own.
template <class Make>
auto Await(Make make) {
  using Result = typename decltype(make())::value_type;
  std::optional<Result> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await make(); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Writers store and remove items while a reader walks the name order with a
// filter: every page it reads is in order and holds only matches, because a
// page and each change are whole steps under the store lock.
TEST(MemoryStoreConcurrencyTest, SortedFilteredPagesStayOrderedWhileItemsChange) {
  std::shared_ptr<Store> store = NewMemoryStore();
  std::atomic<bool> done = false;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        std::string key = "w";
        key.append(std::to_string(w)).append("-").append(std::to_string(i % 40));
        std::string bytes = R"({"code":")";
        bytes.append(key).append(i % 2 == 0 ? R"(","name":"Kiwi )" : R"(","name":"Pear )");
        bytes.append(std::to_string(i % 7)).append(R"("})");
        ItemBatch batch;
        batch.Add(key, bytes);
        (void)Await([&] { return store->InsertNew(std::move(batch)); });
        if (i % 3 == 0) (void)Await([&] { return store->Remove(key); });
      }
    });
  }
  std::size_t pages = 0;
  std::thread reader([&] {
    while (!done) {
      PageRequest request(std::nullopt, 5);
      request.order = Order::kName;
      request.filter.q = "kiwi";
      request.budget = 20;
      for (int n = 0; n < 100; ++n) {
        errors::Result<Page> page = Await([&] { return store->List(request); });
        ASSERT_TRUE(page) << page.error();
        ++pages;
        std::string previous;
        for (const StoredItem& item : page->items) {
          const std::string position = OrderPosition(FacetsOf(item.key, item.bytes).name, item.key);
          EXPECT_NE(position.find("kiwi"), std::string::npos) << item.bytes;
          EXPECT_LT(previous, position);
          previous = position;
        }
        if (!page->next) break;
        request.after = page->next;
      }
    }
  });
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_GT(pages, 0u);
}

}  // namespace
}  // namespace produce

#include "internal/produce/memory_store.h"

#include "internal/produce/search.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace catalogue::produce {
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

// A sink that keeps a copy of every change it hears.
class RecordingSink final : public ChangeSink {
 public:
  struct Kept {
    Change::Kind kind;
    std::string key;
    std::string bytes;
    std::string before;
  };
  errors::Status Admit() override { return admit; }
  std::shared_ptr<Durability> Record(std::span<const Change> changes, const Footprint&) override {
    for (const Change& c : changes)
      kept.push_back({c.kind, std::string(c.key), std::string(c.bytes), std::string(c.before)});
    return nullptr;
  }
  std::vector<Kept> kept;
  errors::Status admit;
};

// A journal and a feed attached together: each change step is heard by
// both, in order, a deletion with the bytes it removed; a step one of them
// refuses runs for neither.
TEST(MemoryStoreTest, TwoSinksHearEveryStepAndEitherCanRefuseIt) {
  MemoryStore store;
  RecordingSink journal;
  RecordingSink feed;
  store.Attach(&journal);
  store.Attach(&feed);
  const std::string apple = R"({"code":"K-1","name":"Apple"})";
  const std::string fig = R"({"code":"K-2","name":"Fig"})";
  ItemBatch batch;
  batch.Add("k-1", apple);
  batch.Add("k-2", fig);
  ASSERT_TRUE(Await([&] { return store.InsertNew(std::move(batch)); }).status);
  ASSERT_TRUE(Await([&] { return store.Remove("k-1"); }));
  ASSERT_TRUE(Await([&] { return store.RemoveIf("k-2", Expect{Expect::Kind::kPresent, {}}); }));
  for (const RecordingSink* sink : {&journal, &feed}) {
    SCOPED_TRACE(sink == &journal ? "first" : "second");
    ASSERT_EQ(sink->kept.size(), 4u);
    EXPECT_EQ(sink->kept[0].bytes, apple);
    EXPECT_EQ(sink->kept[1].bytes, fig);
    EXPECT_EQ(sink->kept[2].kind, Change::Kind::kDeleted);
    EXPECT_EQ(sink->kept[2].key, "k-1");
    EXPECT_EQ(sink->kept[2].before, apple);
    EXPECT_EQ(sink->kept[3].before, fig);
  }
  const errors::Error refused = errors::Wrap(ErrStoreUnavailable, "store unavailable: full disk");
  for (RecordingSink* refusing : {&journal, &feed}) {
    SCOPED_TRACE(refusing == &journal ? "the first refuses" : "the second refuses");
    refusing->admit = errors::Fail(refused);
    ItemBatch more;
    more.Add("k-3", fig);
    EXPECT_FALSE(Await([&] { return store.InsertNew(std::move(more)); }).status);
    EXPECT_FALSE(store.Available());
    EXPECT_EQ(journal.kept.size(), 4u);
    EXPECT_EQ(feed.kept.size(), 4u);
    refusing->admit = {};
  }
  EXPECT_FALSE(Await([&] { return store.Find("k-3"); }));
}

// The journal's side of the store sees the item's bytes alone (what search
// keeps beside them stays inside), and a store rebuilt from what it heard
// by Apply is searchable as the first one was.
TEST(MemoryStoreTest, SinksAndSnapshotsSeeTheBytesAndReplayRebuildsSearch) {
  MemoryStore store;
  RecordingSink sink;
  store.Attach(&sink);
  const std::string apple =
      R"({"code":"K-1","name":"Apple","price":{"amount":100,"currency":"USD"}})";
  const std::string pear =
      R"({"code":"K-1","name":"Pear","price":{"amount":100,"currency":"USD"}})";
  const std::string fig = R"({"code":"K-2","name":"Fig","price":{"amount":5,"currency":"EUR"}})";
  ItemBatch batch;
  batch.Add("k-1", apple);
  batch.Add("k-2", fig);
  ASSERT_TRUE(Await([&] { return store.InsertNew(std::move(batch)); }).status);
  ASSERT_TRUE(Await([&] {
    return store.Put(StoredItem{"k-1", pear}, Expect{Expect::Kind::kTagIn, {TagOf("k-1", apple)}});
  }));
  ASSERT_EQ(sink.kept.size(), 3u);
  EXPECT_EQ(sink.kept[0].bytes, apple);
  EXPECT_EQ(sink.kept[1].bytes, fig);
  EXPECT_EQ(sink.kept[2].bytes, pear);
  EXPECT_EQ(sink.kept[2].kind, Change::Kind::kUpdated);
  std::vector<std::pair<std::string, std::string>> captured;
  Footprint footprint;
  store.Capture([&](ItemList items, const Footprint& at) {
    for (std::size_t i = 0; i < items.Size(); ++i) {
      captured.emplace_back(std::string(items[i].key), std::string(items[i].bytes));
    }
    footprint = at;
  });
  std::sort(captured.begin(), captured.end());
  EXPECT_EQ(captured,
            (std::vector<std::pair<std::string, std::string>>{{"k-1", pear}, {"k-2", fig}}));
  EXPECT_EQ(footprint.items, 2u);
  EXPECT_EQ(footprint.bytes, 6 + pear.size() + fig.size());

  MemoryStore replayed;
  for (const RecordingSink::Kept& k : sink.kept) replayed.Apply({k.kind, k.key, k.bytes, k.before});
  EXPECT_EQ(replayed.Size().items, footprint.items);
  EXPECT_EQ(replayed.Size().bytes, footprint.bytes);
  auto names = [&](Filter filter, Order order) {
    PageRequest request(std::nullopt, 10);
    request.filter = std::move(filter);
    request.order = order;
    std::vector<std::string> keys;
    errors::Result<Page> page = Await([&] { return replayed.List(request); });
    EXPECT_TRUE(page) << page.error();
    if (page) {
      for (const StoredItem& item : page->items) keys.push_back(item.key);
    }
    return keys;
  };
  EXPECT_EQ(names({.q = "pear"}, Order::kId), std::vector<std::string>{"k-1"});
  EXPECT_EQ(names({.q = "apple"}, Order::kId), std::vector<std::string>{});
  EXPECT_EQ(names({}, Order::kName), (std::vector<std::string>{"k-2", "k-1"}));
  replayed.Apply({Change::Kind::kDeleted, "k-2", {}});
  EXPECT_EQ(names({}, Order::kName), std::vector<std::string>{"k-1"});
  EXPECT_EQ(names({.currency = "EUR"}, Order::kId), std::vector<std::string>{});
  EXPECT_EQ(Await([&] { return replayed.Find("k-1"); })->bytes, pear);
}

// A store that keeps nothing for search serves changes, lookups and plain
// id pages as one that does, and refuses a filtered or sorted page with a
// code a caller can ask about, rather than answering it wrongly.
TEST(MemoryStoreTest, WithoutSearchPlainPagesServeAndSearchesAreRefused) {
  MemoryStore store(Search::kNone);
  const std::string fig = R"({"code":"K-2","name":"Fig","price":{"amount":5,"currency":"EUR"}})";
  const std::string pear =
      R"({"code":"K-1","name":"Pear","price":{"amount":100,"currency":"USD"}})";
  ItemBatch batch;
  batch.Add("k-2", fig);
  batch.Add("k-1", pear);
  ASSERT_TRUE(Await([&] { return store.InsertNew(std::move(batch)); }).status);
  ASSERT_TRUE(Await([&] { return store.Put(StoredItem{"k-2", pear}, Expect{}); }));
  ASSERT_TRUE(Await([&] { return store.Remove("k-1"); }));
  struct Case {
    Order order;
    Filter filter;
  };
  for (const Case& c : {Case{Order::kId, {}}, Case{Order::kId, {.q = "pear"}},
                        Case{Order::kCode, {}}, Case{Order::kName, {.currency = "USD"}}}) {
    SCOPED_TRACE(static_cast<int>(c.order));
    PageRequest request(std::nullopt, 10);
    request.order = c.order;
    request.filter = c.filter;
    errors::Result<Page> page = Await([&] { return store.List(request); });
    if (c.order == Order::kId && c.filter.Empty()) {
      ASSERT_TRUE(page) << page.error();
      ASSERT_EQ(page->items.size(), 1u);
      EXPECT_EQ(page->items[0].key, "k-2");
      EXPECT_EQ(page->items[0].bytes, pear);
    } else {
      ASSERT_FALSE(page);
      EXPECT_TRUE(errors::IsFailedPrecondition(page.error())) << page.error();
    }
  }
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
    // At least one walk, also when the writers are done before it starts.
    do {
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
    } while (!done);
  });
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_GT(pages, 0u);
}

// Writers store, replace and remove items while readers read pages and
// items in place: every item visited is whole (bytes of its own key, as
// some writer stored them), and a page's items ascend by id.
TEST(MemoryStoreConcurrencyTest, ReadsInPlaceSeeWholeItemsWhileItemsChange) {
  std::shared_ptr<Store> store = NewMemoryStore();
  std::atomic<bool> done = false;
  auto bytesOf = [](const std::string& key, int version) {
    return R"({"code":")" + key + R"(","name":"v)" + std::to_string(version) + R"("})";
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i % 30);
        ItemBatch batch;
        batch.Add(key, bytesOf(key, i));
        (void)Await([&] { return store->InsertNew(std::move(batch)); });
        if (i % 3 == 1) {
          // A named item, not a braced temporary: g++ 12 frees a coroutine's
          // braced aggregate parameter twice.
          StoredItem next{key, bytesOf(key, i + 1000)};
          (void)Await([&] { return store->Put(std::move(next), Expect{}); });
        }
        if (i % 3 == 0) (void)Await([&] { return store->Remove(key); });
      }
    });
  }
  // What a reader saw: whether every item was whole and every page ascending.
  struct Seen final : ItemVisitor {
    void Visit(std::span<const ItemBatch::Entry> items) override {
      for (const ItemBatch::Entry& item : items) {
        const std::string head = R"({"code":")" + std::string(item.key) + R"(","name":"v)";
        whole = whole && item.bytes.starts_with(head) && item.bytes.ends_with(R"("})");
        const std::uint64_t id = Cursor::At(item.key).Id();
        ascending = ascending && (last == 0 || id > last);
        last = id;
        ++count;
      }
    }
    bool whole = true;
    bool ascending = true;
    std::uint64_t last = 0;
    std::size_t count = 0;
  };
  std::size_t reads = 0;
  std::thread reader([&] {
    do {
      PageRequest request(std::nullopt, 4);
      for (int n = 0; n < 100; ++n) {
        Seen page;
        auto next = Await([&] { return store->ReadPage(request, page); });
        ASSERT_TRUE(next) << next.error();
        EXPECT_TRUE(page.whole);
        EXPECT_TRUE(page.ascending);
        EXPECT_LE(page.count, 4u);
        ++reads;
        if (!*next) break;
        request.after = *next;
      }
      for (int i = 0; i < 30; ++i) {
        Seen item;
        const std::string key = "w0-" + std::to_string(i);
        const errors::Status read = Await([&] { return store->Read(key, item); });
        EXPECT_TRUE(read || read.error() == ErrItemNotFound);
        EXPECT_TRUE(item.whole);
        EXPECT_EQ(item.count, read ? 1u : 0u);
        ++reads;
      }
    } while (!done);
  });
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace catalogue::produce

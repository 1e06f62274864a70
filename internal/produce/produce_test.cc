#include "internal/produce/produce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/produce/await_testing.h"
#include "internal/produce/casemap.h"
#include "internal/produce/item_json.h"
#include "internal/produce/test_printing.h"

namespace catalogue::produce {
namespace {

using testing::Await;

Item MakeItem(std::string code, std::string name = "", std::optional<MoneyValue> price = {}) {
  return Item{std::move(code), std::move(name), std::move(price)};
}

// The item of a stored item's bytes; an empty one when they do not read.
Item ItemOf(const StoredItem& stored) {
  Item read;
  EXPECT_TRUE(ReadJSON(stored.bytes, read)) << stored.bytes;
  return read;
}

// The stored item of the code, read back as an item.
errors::Result<Item> Get(const Service& svc, std::string_view code) {
  errors::Result<StoredItem> found = Await(svc.Find(code));
  if (!found) return errors::Fail(found.error());
  return ItemOf(*found);
}

// Every stored item, walked through pages of `limit` as the list route walks
// them.
errors::Result<std::vector<Item>> All(const Service& svc, std::size_t limit = 1000) {
  std::vector<Item> items;
  PageRequest request{std::nullopt, limit};
  for (;;) {
    errors::Result<Page> page = Await(svc.List(request));
    if (!page) return errors::Fail(page.error());
    for (const StoredItem& stored : page->items) items.push_back(ItemOf(stored));
    if (!page->next) return items;
    request.after = page->next;
  }
}

// A service over a fresh catalogue, as start-up assembles it.
class ServiceTest : public ::testing::Test {
 protected:
  // The service's operations, awaited to completion.
  BatchOutcome add(std::vector<Item> items) { return Await(svc_->Add(std::move(items))); }
  errors::Result<Item> get(std::string_view code) { return Get(*svc_, code); }

  std::vector<std::string> AllCodes() {
    errors::Result<std::vector<Item>> all = All(*svc_);
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> codes;
    for (const Item& i : all.value_or(std::vector<Item>{})) codes.push_back(i.code);
    return codes;
  }

  std::shared_ptr<Service> svc_ = NewCatalogue();
};

TEST_F(ServiceTest, EmptyListStoresNothing) {
  BatchOutcome added = add({});
  EXPECT_TRUE(added.status);
  EXPECT_EQ(added.stored, 0u);
  EXPECT_EQ(AllCodes(), std::vector<std::string>{});
}

TEST_F(ServiceTest, ItemsReadBackAsAdded) {
  const std::vector<Item> items = {
      MakeItem("Apple-1", "Apple \"Gala\"\n", MoneyValue(199, "usd")),
      MakeItem("pear\\2", "", MoneyValue(-5, "")),
      MakeItem("\u01c4ipper", "no price"),
  };
  BatchOutcome added = add(items);
  ASSERT_TRUE(added.status);
  EXPECT_EQ(added.stored, items.size());
  for (const Item& want : items) {
    SCOPED_TRACE(want.code);
    errors::Result<Item> got = get(want.code);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ServiceTest, BatchStopsAtItsFirstDuplicate) {
  BatchOutcome added = add({MakeItem("abc", "first"), MakeItem("ABC", "second"), MakeItem("xyz")});
  ASSERT_FALSE(added.status);
  EXPECT_EQ(added.status.error(), ErrItemExists);
  EXPECT_EQ(added.stored, 1u);
  EXPECT_EQ(get("abc").value_or(Item{}).name, "first");
  errors::Result<Item> later = get("xyz");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ErrItemNotFound);
  // An earlier request's code in another case is refused too.
  BatchOutcome again = add({MakeItem("aBc")});
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error(), ErrItemExists);
  EXPECT_EQ(again.stored, 0u);
}

TEST_F(ServiceTest, KeysAreBlindToUnicodeCase) {
  struct Case {
    std::string stored;
    std::string other;
  };
  const Case cases[] = {
      {"\u01c4", "\u01c6"},              // the DZ digraph in capitals and in small letters
      {"\u01c5x", "\u01c6X"},            // its title-case form
      {"\u0130", "i"},                   // capital I with dot above lower-cases to i
      {"\u212a", "k"},                   // Kelvin sign
      {"\u03a3\u03c2", "\u03c3\u03c2"},  // capital and small sigma
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(add({MakeItem(c.stored)}).status);
    errors::Result<Item> found = get(c.other);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->code, c.stored);
    BatchOutcome twice = add({MakeItem(c.other)});
    ASSERT_FALSE(twice.status);
    EXPECT_EQ(twice.status.error(), ErrItemExists);
  }
  // Characters without a simple lower-case form are their own keys.
  ASSERT_TRUE(add({MakeItem("stra\u00dfe")}).status);
  EXPECT_FALSE(get("STRASSE").has_value());
}

TEST_F(ServiceTest, EmptyCodeIsAKey) {
  ASSERT_TRUE(add({MakeItem("", "nameless")}).status);
  BatchOutcome again = add({MakeItem("")});
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error(), ErrItemExists);
  EXPECT_EQ(get("").value_or(Item{}).name, "nameless");
}

TEST_F(ServiceTest, GetInCapitalsKeepsTheAddedCode) {
  ASSERT_TRUE(add({MakeItem("kiwi-7", "Kiwi")}).status);
  errors::Result<Item> got = get("KIWI-7");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, MakeItem("kiwi-7", "Kiwi"));
}

TEST_F(ServiceTest, GetOfAnUnknownCode) {
  errors::Result<Item> got = get("nothing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrItemNotFound);
}

TEST_F(ServiceTest, AllListsInIdOrder) {
  // The ids of a, b and c sort c, b, a; codes keep their letter case.
  ASSERT_TRUE(add({MakeItem("A"), MakeItem("b"), MakeItem("C")}).status);
  EXPECT_EQ(AllCodes(), (std::vector<std::string>{"C", "b", "A"}));
}

TEST_F(ServiceTest, LargeAmountsComeBackRounded) {
  ASSERT_TRUE(add({MakeItem("big", "", MoneyValue(9007199254740993, "usd"))}).status);
  EXPECT_EQ(get("big").value_or(Item{}).price->Amount(), 9007199254740992);
}

TEST_F(ServiceTest, RemoveIgnoresLetterCaseAndFreesTheCode) {
  ASSERT_TRUE(add({MakeItem("Quince"), MakeItem("lime")}).status);
  EXPECT_TRUE(Await(svc_->Remove("QUINCE")));
  EXPECT_EQ(get("quince").error(), ErrItemNotFound);
  EXPECT_EQ(Await(svc_->Remove("quince")).error(), ErrItemNotFound);
  EXPECT_EQ(AllCodes(), std::vector<std::string>{"lime"});
  ASSERT_TRUE(add({MakeItem("quince", "again")}).status);
  EXPECT_EQ(get("QUINCE").value_or(Item{}).name, "again");
}

TEST_F(ServiceTest, FindGivesTheStoredTextExactly) {
  const Item added = MakeItem("Date\"1", "D\u00e4te", MoneyValue(-7, "chf"));
  ASSERT_TRUE(add({added}).status);
  errors::Result<StoredItem> found = Await(svc_->Find("DATE\"1"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->bytes, WriteJSON(added));
  EXPECT_EQ(found->key, "date\"1");
  EXPECT_EQ(Await(svc_->Find("none")).error(), ErrItemNotFound);
}

TEST_F(ServiceTest, ListPagesThroughAllInIdOrder) {
  std::vector<Item> items;
  for (int i = 0; i < 95; ++i) {
    items.push_back(MakeItem("c"));
    items.back().code.append(std::to_string(i));
  }
  ASSERT_TRUE(add(items).status);
  EXPECT_EQ(Await(svc_->Count()).value(), 95u);
  const std::vector<std::string> all = AllCodes();
  for (std::size_t limit : {1, 10, 94, 95, 96}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<std::string> walked;
    PageRequest request{std::nullopt, limit};
    for (int pages = 0; pages < 200; ++pages) {
      errors::Result<Page> page = Await(svc_->List(request));
      ASSERT_TRUE(page) << page.error();
      ASSERT_LE(page->items.size(), limit);
      for (const StoredItem& stored : page->items) walked.push_back(ItemOf(stored).code);
      // More follow exactly when the codes walked so far are not all, and
      // the next page starts after this one's last item.
      ASSERT_EQ(page->next.has_value(), walked.size() < all.size());
      if (!page->next) break;
      EXPECT_EQ(*page->next, Cursor::At(page->items.back().key));
      request.after = page->next;
    }
    EXPECT_EQ(walked, all);
  }
  errors::Result<Page> whole = Await(svc_->List({std::nullopt, SIZE_MAX}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->items.size(), 95u);
  EXPECT_FALSE(whole->next);
}

TEST(ServiceConcurrencyTest, OneOfConcurrentAddsOfACodeSucceeds) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::shared_ptr<Service> svc = NewCatalogue();
  for (int round = 0; round < kRounds; ++round) {
    std::string code = "code-" + std::to_string(round);
    std::atomic<int> succeeded = 0;
    std::atomic<int> refused = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread sends the code in its own letter case and a name of its own.
      std::string variant = code;
      if (t % 2 == 1) variant[0] = 'C';
      threads.emplace_back([&, variant, t] {
        start.arrive_and_wait();
        BatchOutcome added = Await(svc->Add({MakeItem(variant, std::to_string(t))}));
        if (added.status) {
          ++succeeded;
        } else if (added.status.error() == ErrItemExists) {
          ++refused;
        }
        // Readers run beside the writers.
        EXPECT_TRUE(All(*svc).has_value());
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(succeeded.load(), 1) << code;
    EXPECT_EQ(refused.load(), kThreads - 1) << code;
  }
  EXPECT_EQ(All(*svc).value_or(std::vector<Item>{}).size(), static_cast<std::size_t>(kRounds));
}

// Threads add batches drawn from one pool of codes, so that batches overlap
// each other and repeat codes within themselves; every item's name tells the
// batch that sent it. Afterwards each code is stored once, every batch that
// was wholly accepted is there entirely, and of a refused batch exactly its
// prefix before the refused item is stored with its data.
TEST(ServiceConcurrencyTest, OverlappingBatchesStoreEachCodeOnceAndWholePrefixes) {
  constexpr int kThreads = 8;
  constexpr int kBatchesPerThread = 60;
  constexpr int kCodes = 2000;
  std::shared_ptr<Service> svc = NewCatalogue();
  struct Sent {
    std::vector<Item> items;
    BatchOutcome result;
  };
  std::vector<std::vector<Sent>> sent(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      start.arrive_and_wait();
      for (int b = 0; b < kBatchesPerThread; ++b) {
        std::vector<Item> items;
        std::string name = std::to_string(t);
        name.append("/").append(std::to_string(b));
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
          std::string code = "k";
          code.append(std::to_string(rng() % kCodes));
          if (rng() % 2 == 0) code[0] = 'K';  // the same key in other case
          items.push_back(MakeItem(code, name));
        }
        BatchOutcome result = Await(svc->Add(items));
        sent[t].push_back({std::move(items), std::move(result)});
      }
    });
  }
  for (std::thread& th : threads) th.join();

  errors::Result<std::vector<Item>> all = All(*svc);
  ASSERT_TRUE(all);
  std::map<std::string, std::string> stored;  // key -> name
  for (const Item& i : *all) {
    std::string key = i.code;
    key[0] = 'k';
    ASSERT_TRUE(stored.emplace(key, i.name).second) << "stored twice: " << key;
  }
  std::size_t wanted = 0;
  int refused = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const Sent& s : sent[t]) {
      SCOPED_TRACE(s.items.empty() ? std::string("empty") : s.items[0].name);
      std::size_t prefix = s.result.stored;
      ASSERT_LE(prefix, s.items.size());
      if (s.result.status) {
        ASSERT_EQ(prefix, s.items.size());
      } else {
        ++refused;
        ASSERT_EQ(s.result.status.error(), ErrItemExists);
      }
      std::set<std::string> ownKeys;
      for (std::size_t i = 0; i < s.items.size(); ++i) {
        std::string key = s.items[i].code;
        key[0] = 'k';
        auto found = stored.find(key);
        if (i < prefix) {
          // Stored by this batch: present under this batch's name, once.
          ASSERT_NE(found, stored.end()) << key;
          ASSERT_EQ(found->second, s.items[i].name) << key;
          ASSERT_TRUE(ownKeys.insert(key).second) << "a batch stored a key twice: " << key;
          ++wanted;
        } else if (i == prefix) {
          // The refused item: its key was stored, by another batch or by an
          // earlier item of this one.
          ASSERT_NE(found, stored.end()) << key;
          if (!ownKeys.contains(key)) {
            ASSERT_NE(found->second, s.items[i].name) << key;
          }
        } else if (found != stored.end() && !ownKeys.contains(key)) {
          // Not attempted: whatever holds its key came from another batch.
          ASSERT_NE(found->second, s.items[i].name) << key;
        }
      }
    }
  }
  EXPECT_EQ(wanted, stored.size()) << "stored items that no batch reported";
  EXPECT_GT(refused, 0);
  EXPECT_EQ(Await(svc->Count()).value(), stored.size());
}

}  // namespace
}  // namespace catalogue::produce

namespace catalogue::produce {
namespace {

// DecodeBatch gives what DecodeItems gives, made into keys and texts as Add
// makes them: the same items in order, the same error, the same throw.
TEST(DecodeBatchTest, GivesTheKeysAndTextsOfTheItemsDecodeItemsGives) {
  const std::string big = [] {
    std::string out = "[";
    for (int i = 0; i < 5000; ++i) {
      if (i) out += ',';
      out += R"({"code":"Ç-)" + std::to_string(i) + R"(","name":"n","price":{"amount":)" +
             std::to_string(i) + R"(,"currency":"eur"}})";
    }
    return out + "]";
  }();
  const std::string bodies[] = {
      "[]",
      "null",
      R"([{"code":"A1","name":"Kale","price":{"amount":199,"currency":"usd"}},null,{"CODE":"b2"}])",
      // An exponent beyond the parser's range makes the text read again.
      R"([{"code":"e1","x":1e99999999999},{"code":"E2","price":{"amount":2,"currency":"USD"}}])",
      R"([{"code":"a"},{"code":5},{"code":"c"}])",
      // What one item held, past a short string's room, is not left in the next.
      R"([{"code":"A-code-longer-than-sixteen","name":"A name longer than sixteen",)"
      R"("price":{"amount":1,"currency":"usd"}},{"name":"x"},{},null,{"code":"b"}])",
      R"([{"code":"a"},{"price":[1]}])",
      R"([{"code":"a"}, oops])",
      R"({"code":"a"})",
      big,
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    errors::Result<std::vector<Item>> items = DecodeItems(body);
    errors::Result<ItemBatch> batch = DecodeBatch(body);
    ASSERT_EQ(batch.has_value(), items.has_value());
    if (!items) {
      EXPECT_EQ(batch.error().Message(), items.error().Message());
      continue;
    }
    ASSERT_EQ(batch->Size(), items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      EXPECT_EQ((*batch)[i].key, ToLower((*items)[i].code));
      EXPECT_EQ((*batch)[i].bytes, WriteJSON((*items)[i]));
    }
  }
  const std::string priceFailure = R"([{"code":"a"},{"code":"b","price":{"currency":"usd"}}])";
  EXPECT_THROW((void)DecodeItems(priceFailure), PriceError);
  EXPECT_THROW((void)DecodeBatch(priceFailure), PriceError);
}

}  // namespace
}  // namespace catalogue::produce

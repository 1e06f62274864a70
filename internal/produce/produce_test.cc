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

#include "internal/interfaces/await_testing.h"
#include "internal/interfaces/ramdb.h"
#include "internal/produce/constants.h"
#include "internal/produce/test_printing.h"
#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/ram.h"

namespace produce {
namespace {

using interfaces::testing::Await;

Item item(std::string code, std::string name = "", std::optional<MoneyValue> price = {}) {
  return Item{std::move(code), std::move(name), std::move(price)};
}

// A service over a fresh "produce" table with its index, as the catalogue
// assembles it.
class ServiceTest : public testing::Test {
 protected:
  ServiceTest() {
    EXPECT_TRUE(db_->CreateTable("produce", {std::string(ProduceCodeColumn)}).has_value());
    svc_ = NewService(interfaces::NewTableRamDB(db_->From("produce")));
  }

  // The service's operations, awaited to completion.
  AddResult add(std::vector<Item> items) { return Await(svc_->Add(std::move(items))); }
  errors::Result<Item> get(std::string_view code) { return Await(svc_->Get(code)); }
  errors::Status remove(const Item& i) { return Await(svc_->Remove(i)); }

  std::vector<std::string> AllCodes() {
    errors::Result<std::vector<Item>> all = Await(svc_->All());
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> codes;
    for (const Item& i : all.value_or(std::vector<Item>{})) codes.push_back(i.Code);
    return codes;
  }

  std::unique_ptr<ramdb::Database> db_ = ramdb::NewDatabase();
  std::shared_ptr<Service> svc_;
};

TEST_F(ServiceTest, EmptyListStoresNothing) {
  AddResult added = add({});
  EXPECT_TRUE(added.status);
  EXPECT_EQ(added.stored, 0u);
  EXPECT_EQ(AllCodes(), std::vector<std::string>{});
}

TEST_F(ServiceTest, ItemsReadBackAsAdded) {
  const std::vector<Item> items = {
      item("Apple-1", "Apple \"Gala\"\n", MoneyValue(199, "usd")),
      item("pear\\2", "", MoneyValue(-5, "")),
      item("\u01c4ipper", "no price"),
  };
  AddResult added = add(items);
  ASSERT_TRUE(added.status);
  EXPECT_EQ(added.stored, items.size());
  for (const Item& want : items) {
    SCOPED_TRACE(want.Code);
    errors::Result<Item> got = get(want.Code);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ServiceTest, BatchStopsAtItsFirstDuplicate) {
  AddResult added = add({item("abc", "first"), item("ABC", "second"), item("xyz")});
  ASSERT_FALSE(added.status);
  EXPECT_EQ(added.status.error(), ramdb::ErrRecordExists);
  EXPECT_EQ(added.stored, 1u);
  EXPECT_EQ(get("abc").value_or(Item{}).Name, "first");
  errors::Result<Item> later = get("xyz");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ramdb::ErrNoRecord);
  // An earlier request's code in another case is refused too.
  AddResult again = add({item("aBc")});
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error(), ramdb::ErrRecordExists);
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
    ASSERT_TRUE(add({item(c.stored)}).status);
    errors::Result<Item> found = get(c.other);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->Code, c.stored);
    AddResult twice = add({item(c.other)});
    ASSERT_FALSE(twice.status);
    EXPECT_EQ(twice.status.error(), ramdb::ErrRecordExists);
  }
  // Characters without a simple lower-case form are their own keys.
  ASSERT_TRUE(add({item("stra\u00dfe")}).status);
  EXPECT_FALSE(get("STRASSE").has_value());
}

TEST_F(ServiceTest, EmptyCodeIsAKey) {
  ASSERT_TRUE(add({item("", "nameless")}).status);
  AddResult again = add({item("")});
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error(), ramdb::ErrRecordExists);
  EXPECT_EQ(get("").value_or(Item{}).Name, "nameless");
}

TEST_F(ServiceTest, GetInCapitalsKeepsTheAddedCode) {
  ASSERT_TRUE(add({item("kiwi-7", "Kiwi")}).status);
  errors::Result<Item> got = get("KIWI-7");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, item("kiwi-7", "Kiwi"));
}

TEST_F(ServiceTest, GetOfAnUnknownCode) {
  errors::Result<Item> got = get("nothing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ramdb::ErrNoRecord);
}

TEST_F(ServiceTest, RemoveLooksOnlyAtTheKey) {
  ASSERT_TRUE(add({item("plum", "Plum", MoneyValue(1, "eur")), item("fig")}).status);
  EXPECT_TRUE(remove(item("PLUM", "other", MoneyValue(9, "x"))).has_value());
  EXPECT_EQ(get("plum").error(), ramdb::ErrNoRecord);
  errors::Status again = remove(item("plum"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ramdb::ErrNoRecord);
  EXPECT_EQ(AllCodes(), std::vector<std::string>{"fig"});
}

TEST_F(ServiceTest, AllListsInIdOrder) {
  // The ids of a, b and c sort c, b, a; codes keep their letter case.
  ASSERT_TRUE(add({item("A"), item("b"), item("C")}).status);
  EXPECT_EQ(AllCodes(), (std::vector<std::string>{"C", "b", "A"}));
}

TEST_F(ServiceTest, LargeAmountsComeBackRounded) {
  ASSERT_TRUE(add({item("big", "", MoneyValue(9007199254740993, "usd"))}).status);
  EXPECT_EQ(get("big").value_or(Item{}).Price->Amount(), 9007199254740992);
}

TEST_F(ServiceTest, RemoveCodeIgnoresLetterCase) {
  ASSERT_TRUE(add({item("Quince"), item("lime")}).status);
  EXPECT_TRUE(Await(svc_->RemoveCode("QUINCE")));
  EXPECT_EQ(Await(svc_->RemoveCode("quince")).error(), ramdb::ErrNoRecord);
  EXPECT_EQ(AllCodes(), std::vector<std::string>{"lime"});
}

TEST_F(ServiceTest, FindGivesTheStoredTextExactly) {
  const Item added = item("Date\"1", "D\u00e4te", MoneyValue(-7, "chf"));
  ASSERT_TRUE(add({added}).status);
  errors::Result<ramdb::RecordPtr> found = Await(svc_->Find("DATE\"1"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)->Value(), WriteJSON(added));
  EXPECT_EQ((*found)->Key(), "date\"1");
  EXPECT_EQ((*found)->KeyColumn(), ProduceCodeColumn);
  EXPECT_EQ(Await(svc_->Find("none")).error(), ramdb::ErrNoRecord);
}

// A record whose text the item reader refuses, filed beside good ones: Get
// and All pass the reader's error up.
TEST_F(ServiceTest, UnreadableStoredTextIsADecodingError) {
  ASSERT_TRUE(add({item("good")}).status);
  ASSERT_TRUE(db_->From("produce")->Insert(ramdb::NewRecord("bad", ProduceCodeColumn, "[1]")));
  errors::Result<Item> got = get("bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrItemNotObject);
  errors::Result<std::vector<Item>> all = Await(svc_->All());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), ErrItemNotObject);
  EXPECT_TRUE(get("good"));
}

TEST_F(ServiceTest, ListPagesThroughAllInIdOrder) {
  std::vector<Item> items;
  for (int i = 0; i < 95; ++i) {
    items.push_back(item("c"));
    items.back().Code.append(std::to_string(i));
  }
  ASSERT_TRUE(add(items).status);
  EXPECT_EQ(Await(svc_->Count()).value(), 95u);
  const std::vector<std::string> all = AllCodes();
  for (std::size_t limit : {1, 10, 94, 95, 96}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<std::string> walked;
    std::optional<std::uint64_t> after;
    for (int pages = 0; pages < 200; ++pages) {
      errors::Result<Service::Page> page = Await(svc_->List(after, limit));
      ASSERT_TRUE(page) << page.error();
      ASSERT_LE(page->records.size(), limit);
      for (const ramdb::RecordPtr& r : page->records) {
        Item read;
        ASSERT_TRUE(ReadJSON(r->Value(), read));
        walked.push_back(read.Code);
      }
      // More follow exactly when the codes walked so far are not all.
      ASSERT_EQ(page->more, walked.size() < all.size());
      if (!page->more) break;
      after = page->records.back()->Id();
    }
    EXPECT_EQ(walked, all);
  }
  errors::Result<Service::Page> none = Await(svc_->List(std::nullopt, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  EXPECT_TRUE(none->more);
  errors::Result<Service::Page> whole = Await(svc_->List(std::nullopt, SIZE_MAX));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->records.size(), 95u);
  EXPECT_FALSE(whole->more);
}

TEST(ServiceErrorsTest, TableErrorsPassUpUnchanged) {
  std::unique_ptr<ramdb::Database> db = ramdb::NewDatabase();
  ASSERT_TRUE(db->CreateTable("unindexed", {}).has_value());
  struct Case {
    std::string table;
    const errors::Error& want;
  };
  const Case cases[] = {{"unindexed", ramdb::ErrNoIndex}, {"missing", ramdb::ErrNoTable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::shared_ptr<Service> svc = NewService(interfaces::NewTableRamDB(db->From(c.table)));
    AddResult added = Await(svc->Add({item("a")}));
    EXPECT_EQ(added.status.error(), c.want);
    EXPECT_EQ(added.stored, 0u);
    EXPECT_EQ(Await(svc->Remove(item("a"))).error(), c.want);
    EXPECT_EQ(Await(svc->RemoveCode("a")).error(), c.want);
    EXPECT_EQ(Await(svc->Get("a")).error(), c.want);
    EXPECT_EQ(Await(svc->Find("a")).error(), c.want);
    EXPECT_EQ(Await(svc->All()).error(), c.want);
    EXPECT_EQ(Await(svc->List(std::nullopt, 5)).error(), c.want);
    EXPECT_EQ(Await(svc->Count()).error(), c.want);
  }
}

// A service over a fresh catalogue table, for the concurrency tests.
struct Catalogue {
  Catalogue() {
    EXPECT_TRUE(db->CreateTable("produce", {std::string(ProduceCodeColumn)}).has_value());
    svc = NewService(interfaces::NewTableRamDB(db->From("produce")));
  }
  std::unique_ptr<ramdb::Database> db = ramdb::NewDatabase();
  std::shared_ptr<Service> svc;
};

TEST(ServiceConcurrencyTest, OneOfConcurrentAddsOfACodeSucceeds) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  Catalogue catalogue;
  std::shared_ptr<Service> svc = catalogue.svc;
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
        AddResult added = Await(svc->Add({item(variant, std::to_string(t))}));
        if (added.status) {
          ++succeeded;
        } else if (added.status.error() == ramdb::ErrRecordExists) {
          ++refused;
        }
        // Readers run beside the writers.
        EXPECT_TRUE(Await(svc->All()).has_value());
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(succeeded.load(), 1) << code;
    EXPECT_EQ(refused.load(), kThreads - 1) << code;
  }
  EXPECT_EQ(Await(svc->All()).value_or(std::vector<Item>{}).size(),
            static_cast<std::size_t>(kRounds));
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
  Catalogue catalogue;
  std::shared_ptr<Service> svc = catalogue.svc;
  struct Sent {
    std::vector<Item> items;
    AddResult result;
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
          items.push_back(item(code, name));
        }
        AddResult result = Await(svc->Add(items));
        sent[t].push_back({std::move(items), std::move(result)});
      }
    });
  }
  for (std::thread& th : threads) th.join();

  errors::Result<std::vector<Item>> all = Await(svc->All());
  ASSERT_TRUE(all);
  std::map<std::string, std::string> stored;  // key -> name
  for (const Item& i : *all) {
    std::string key = i.Code;
    key[0] = 'k';
    ASSERT_TRUE(stored.emplace(key, i.Name).second) << "stored twice: " << key;
  }
  std::size_t wanted = 0;
  int refused = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const Sent& s : sent[t]) {
      SCOPED_TRACE(s.items.empty() ? std::string("empty") : s.items[0].Name);
      std::size_t prefix = s.result.stored;
      ASSERT_LE(prefix, s.items.size());
      if (s.result.status) {
        ASSERT_EQ(prefix, s.items.size());
      } else {
        ++refused;
        ASSERT_EQ(s.result.status.error(), ramdb::ErrRecordExists);
      }
      std::set<std::string> ownKeys;
      for (std::size_t i = 0; i < s.items.size(); ++i) {
        std::string key = s.items[i].Code;
        key[0] = 'k';
        auto found = stored.find(key);
        if (i < prefix) {
          // Stored by this batch: present under this batch's name, once.
          ASSERT_NE(found, stored.end()) << key;
          ASSERT_EQ(found->second, s.items[i].Name) << key;
          ASSERT_TRUE(ownKeys.insert(key).second) << "a batch stored a key twice: " << key;
          ++wanted;
        } else if (i == prefix) {
          // The refused item: its key was stored, by another batch or by an
          // earlier item of this one.
          ASSERT_NE(found, stored.end()) << key;
          if (!ownKeys.contains(key)) {
            ASSERT_NE(found->second, s.items[i].Name) << key;
          }
        } else if (found != stored.end() && !ownKeys.contains(key)) {
          // Not attempted: whatever holds its key came from another batch.
          ASSERT_NE(found->second, s.items[i].Name) << key;
        }
      }
    }
  }
  EXPECT_EQ(wanted, stored.size()) << "stored items that no batch reported";
  EXPECT_GT(refused, 0);
  EXPECT_EQ(Await(svc->Count()).value(), stored.size());
}

}  // namespace
}  // namespace produce

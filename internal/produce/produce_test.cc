#include "internal/produce/produce.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/interfaces/ramdb.h"
#include "internal/produce/constants.h"
#include "internal/produce/test_printing.h"
#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/ram.h"

namespace produce {
namespace {

Item item(std::string code, std::string name = "", std::optional<MoneyValue> price = {}) {
  return Item{std::move(code), std::move(name), std::move(price)};
}

// Add of svc, awaited to completion on an io_context of its own.
errors::Status add(const service& svc, std::vector<Item> items) {
  boost::asio::io_context ioc;
  AddResult result;
  boost::asio::co_spawn(ioc, svc.Add(std::move(items)), [&](std::exception_ptr e, AddResult r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  ioc.run();
  return result.status;
}

// A service over a fresh "produce" table with its index, as the catalogue
// assembles it.
class ServiceTest : public testing::Test {
 protected:
  ServiceTest() {
    EXPECT_TRUE(db_->CreateTable("produce", {std::string(ProduceCodeColumn)}).has_value());
    svc_ = NewService(interfaces::NewTableRamDB(db_->From("produce")));
  }

  std::vector<std::string> allCodes() {
    errors::Result<std::vector<Item>> all = svc_->All();
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> codes;
    for (const Item& i : all.value_or(std::vector<Item>{})) codes.push_back(i.Code);
    return codes;
  }

  std::unique_ptr<ramdb::Database> db_ = ramdb::NewDatabase();
  std::shared_ptr<service> svc_;
};

TEST_F(ServiceTest, EmptyListStoresNothing) {
  EXPECT_TRUE(add(*svc_, {}).has_value());
  EXPECT_EQ(allCodes(), std::vector<std::string>{});
}

TEST_F(ServiceTest, ItemsReadBackAsAdded) {
  const std::vector<Item> items = {
      item("Apple-1", "Apple \"Gala\"\n", MoneyValue(199, "usd")),
      item("pear\\2", "", MoneyValue(-5, "")),
      item("\u01c4ipper", "no price"),
  };
  ASSERT_TRUE(add(*svc_, items).has_value());
  for (const Item& want : items) {
    SCOPED_TRACE(want.Code);
    errors::Result<Item> got = svc_->Get(want.Code);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ServiceTest, BatchStopsAtItsFirstDuplicate) {
  errors::Status added = add(*svc_, {item("abc", "first"), item("ABC", "second"), item("xyz")});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), ramdb::ErrRecordExists);
  EXPECT_EQ(svc_->Get("abc").value_or(Item{}).Name, "first");
  errors::Result<Item> later = svc_->Get("xyz");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ramdb::ErrNoRecord);
  // An earlier request's code in another case is refused too.
  errors::Status again = add(*svc_, {item("aBc")});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ramdb::ErrRecordExists);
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
    ASSERT_TRUE(add(*svc_, {item(c.stored)}).has_value());
    errors::Result<Item> found = svc_->Get(c.other);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->Code, c.stored);
    errors::Status twice = add(*svc_, {item(c.other)});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), ramdb::ErrRecordExists);
  }
  // Characters without a simple lower-case form are their own keys.
  ASSERT_TRUE(add(*svc_, {item("stra\u00dfe")}).has_value());
  EXPECT_FALSE(svc_->Get("STRASSE").has_value());
}

TEST_F(ServiceTest, EmptyCodeIsAKey) {
  ASSERT_TRUE(add(*svc_, {item("", "nameless")}).has_value());
  errors::Status again = add(*svc_, {item("")});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ramdb::ErrRecordExists);
  EXPECT_EQ(svc_->Get("").value_or(Item{}).Name, "nameless");
}

TEST_F(ServiceTest, GetInCapitalsKeepsTheAddedCode) {
  ASSERT_TRUE(add(*svc_, {item("kiwi-7", "Kiwi")}).has_value());
  errors::Result<Item> got = svc_->Get("KIWI-7");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, item("kiwi-7", "Kiwi"));
}

TEST_F(ServiceTest, GetOfAnUnknownCode) {
  errors::Result<Item> got = svc_->Get("nothing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ramdb::ErrNoRecord);
}

TEST_F(ServiceTest, RemoveLooksOnlyAtTheKey) {
  ASSERT_TRUE(add(*svc_, {item("plum", "Plum", MoneyValue(1, "eur")), item("fig")}).has_value());
  EXPECT_TRUE(svc_->Remove(item("PLUM", "other", MoneyValue(9, "x"))).has_value());
  EXPECT_EQ(svc_->Get("plum").error(), ramdb::ErrNoRecord);
  errors::Status again = svc_->Remove(item("plum"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ramdb::ErrNoRecord);
  EXPECT_EQ(allCodes(), std::vector<std::string>{"fig"});
}

TEST_F(ServiceTest, AllListsInIdOrder) {
  // The ids of a, b and c sort c, b, a; codes keep their letter case.
  ASSERT_TRUE(add(*svc_, {item("A"), item("b"), item("C")}).has_value());
  EXPECT_EQ(allCodes(), (std::vector<std::string>{"C", "b", "A"}));
}

TEST_F(ServiceTest, LargeAmountsComeBackRounded) {
  ASSERT_TRUE(add(*svc_, {item("big", "", MoneyValue(9007199254740993, "usd"))}).has_value());
  EXPECT_EQ(svc_->Get("big").value_or(Item{}).Price->Amount(), 9007199254740992);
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
    std::shared_ptr<service> svc = NewService(interfaces::NewTableRamDB(db->From(c.table)));
    EXPECT_EQ(add(*svc, {item("a")}).error(), c.want);
    EXPECT_EQ(svc->Remove(item("a")).error(), c.want);
    EXPECT_EQ(svc->Get("a").error(), c.want);
    EXPECT_EQ(svc->All().error(), c.want);
  }
}

TEST(ServiceConcurrencyTest, OneOfConcurrentAddsOfACodeSucceeds) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::unique_ptr<ramdb::Database> db = ramdb::NewDatabase();
  ASSERT_TRUE(db->CreateTable("produce", {std::string(ProduceCodeColumn)}).has_value());
  std::shared_ptr<service> svc = NewService(interfaces::NewTableRamDB(db->From("produce")));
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
        errors::Status added = add(*svc, {item(variant, std::to_string(t))});
        if (added) {
          ++succeeded;
        } else if (added.error() == ramdb::ErrRecordExists) {
          ++refused;
        }
        // Readers run beside the writers.
        EXPECT_TRUE(svc->All().has_value());
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(succeeded.load(), 1) << code;
    EXPECT_EQ(refused.load(), kThreads - 1) << code;
  }
  EXPECT_EQ(svc->All().value_or(std::vector<Item>{}).size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace produce

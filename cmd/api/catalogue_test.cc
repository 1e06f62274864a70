/*
 * Checks the assembled catalogue from both ends: items go in through the service, then the store
 * underneath is asked directly what it holds. The in-process cases need no event loop of their own
 * and use Await. The Redis case starts a test server and runs each service call on a test loop.
 */
#include "cmd/api/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/interfaces/await_testing.h"
#include "internal/produce/constants.h"
#include "pkg/ramdb/errors.h"
#include "pkg/redis/loop_testing.h"
#include "pkg/redis/redis_server_testing.h"

namespace api {
namespace {

using interfaces::testing::Await;

TEST(CatalogueTest, ServiceFilesItemsInTheProduceTable) {
  errors::Result<Catalogue> catalogue = AssembleCatalogue();
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
  std::shared_ptr<ramdb::Table> table = catalogue->db->From("produce");
  EXPECT_TRUE(table->HasIndex(produce::ProduceCodeColumn));

  produce::Service& svc = *catalogue->service;
  produce::AddResult added =
      Await(svc.Add({{"Lime", "Lime", produce::MoneyValue(45, "usd")}, {"fig", "", {}}}));
  ASSERT_TRUE(added.status);
  EXPECT_EQ(added.stored, 2u);
  // The table itself answers to the lower-case key, although the code was added as "Lime".
  EXPECT_TRUE(table->Get(produce::ProduceCodeColumn, "lime").has_value());

  errors::Result<produce::Item> lime = Await(svc.Get("LIME"));
  ASSERT_TRUE(lime.has_value()) << lime.error();
  EXPECT_EQ(lime->Code, "Lime");
  EXPECT_EQ(lime->Price, produce::MoneyValue(45, "USD"));
  // "lime" differs from the stored "Lime" only in case, which is enough to make it a duplicate.
  EXPECT_EQ(Await(svc.Add({{"lime", "", {}}})).status.error(), ramdb::ErrRecordExists);

  // "FIG" removes the item added as "fig", so one of the two items is left for the checks below.
  ASSERT_TRUE(Await(svc.Remove({"FIG", "", {}})));
  errors::Result<std::vector<produce::Item>> all = Await(svc.All());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Code, "Lime");
  EXPECT_EQ(Await(svc.Count()).value(), 1u);
}

TEST(CatalogueTest, TableErrorIsReturned) {
  std::unique_ptr<ramdb::Database> db = ramdb::NewDatabase();
  // An empty column list will do here: the name alone makes the later creation fail.
  ASSERT_TRUE(db->CreateTable("produce", {}).has_value());
  errors::Result<Catalogue> catalogue = AssembleCatalogue(std::move(db));
  ASSERT_FALSE(catalogue.has_value());
  EXPECT_EQ(catalogue.error(), ramdb::ErrTableExists);
}

TEST(CatalogueTest, RedisCatalogueKeepsTheProduceTableUnderItsHashTag) {
  auto server = redis::TestServer::Start();
  ASSERT_TRUE(server) << server.error();
  redis::TestLoop loop;
  boost::asio::io_context* contexts[] = {&loop.Context()};
  auto pool = std::make_shared<redis::Pool>(contexts, *redis::ParseURL((*server)->URL()));
  pool->Start();
  // Start does not wait for a connection, so the test must do so before it uses the service.
  ASSERT_TRUE(redis::WaitFor([&] { return pool->Available(); }, std::chrono::seconds(3)));
  Catalogue catalogue = AssembleRedisCatalogue(pool);
  EXPECT_EQ(catalogue.db, nullptr);
  const produce::Service& svc = *catalogue.service;
  EXPECT_TRUE(svc.Available());

  produce::AddResult added = loop.Run([&] {
    return svc.Add({{"Lime", "Lime", produce::MoneyValue(45, "usd")}});
  });
  ASSERT_TRUE(added.status) << added.status.error();
  auto lime = loop.Run([&] { return svc.Get("LIME"); });
  ASSERT_TRUE(lime) << lime.error();
  EXPECT_EQ(lime->Code, "Lime");
  // The braces are a Redis Cluster hash tag: only "produce" is hashed, so both keys fall in the
  // same slot. One added item must show up once in each.
  auto stored = loop.Run([&] { return pool->Exec({"HLEN", "{produce}:records"}); });
  EXPECT_EQ(stored, redis::Reply::Integer(1));
  auto indexed = loop.Run([&] { return pool->Exec({"ZCARD", "{produce}:ids"}); });
  EXPECT_EQ(indexed, redis::Reply::Integer(1));
  pool->Close();
}

}  // namespace
}  // namespace api

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "internal/interfaces/await_testing.h"
#include "internal/interfaces/ramdb.h"
#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/ram.h"

namespace interfaces {
namespace {

using testing::Await;

class TableRamDBTest : public ::testing::Test {
 protected:
  TableRamDBTest() {
    EXPECT_TRUE(db_->CreateTable("t", {"x"}));
    ramdb_ = NewTableRamDB(db_->From("t"));
  }

  std::unique_ptr<ramdb::Database> db_ = ramdb::NewDatabase();
  std::shared_ptr<RamDB> ramdb_;
};

TEST_F(TableRamDBTest, OperationsAnswerAsTheTable) {
  ramdb::RecordPtr a = ramdb::NewRecord("a", "x", "1");
  EXPECT_TRUE(Await(ramdb_->Insert(a)));
  EXPECT_EQ(Await(ramdb_->Insert(ramdb::NewRecord("a", "x", "2"))).error(), ramdb::ErrRecordExists);
  EXPECT_EQ(Await(ramdb_->Get("x", "a")).value(), a);
  EXPECT_EQ(Await(ramdb_->Get("y", "a")).error(), ramdb::ErrNoIndex);

  InsertOutcome outcome =
      Await(ramdb_->InsertBatch({ramdb::NewRecord("b", "x", ""), ramdb::NewRecord("c", "x", ""), a,
                                 ramdb::NewRecord("d", "x", "")}));
  EXPECT_EQ(outcome.stored, 2u);
  EXPECT_EQ(outcome.status.error(), ramdb::ErrRecordExists);
  EXPECT_EQ(Await(ramdb_->Count("x")).value(), 3u);

  // The ids of a, b and c sort c, b, a.
  std::vector<ramdb::RecordPtr> all = Await(ramdb_->Select("x")).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Key(), "c");
  std::vector<ramdb::RecordPtr> page = Await(ramdb_->SelectPage("x", all[0]->Id(), 1)).value();
  EXPECT_EQ(page, std::vector<ramdb::RecordPtr>{all[1]});

  EXPECT_TRUE(Await(ramdb_->Delete(ramdb::NewRecord("a", "x", ""))));
  EXPECT_EQ(Await(ramdb_->Delete(a)).error(), ramdb::ErrNoRecord);
  EXPECT_EQ(Await(NewTableRamDB(db_->From("nowhere"))->Count("x")).error(), ramdb::ErrNoTable);
}

// The io_context counts the handlers it runs: a coroutine that awaits the
// table a hundred times runs in as many handlers as one that awaits nothing,
// so no operation suspended to the executor.
TEST_F(TableRamDBTest, OperationsCompleteWithoutSuspending) {
  auto handlersOf = [](auto coroutine) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, coroutine(), boost::asio::detached);
    return io.run();
  };
  std::size_t idle = handlersOf([]() -> boost::asio::awaitable<void> { co_return; });
  std::shared_ptr<RamDB> db = ramdb_;
  int answered = 0;
  std::size_t busy = handlersOf([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 25; ++i) {
      std::string key = std::to_string(i);
      if (co_await db->Insert(ramdb::NewRecord(key, "x", ""))) ++answered;
      if (co_await db->Get("x", key)) ++answered;
      // (g++ 12 cannot compile a braced list inside a co_await expression.)
      std::vector<ramdb::RecordPtr> batch = {ramdb::NewRecord(key + "b", "x", "")};
      if ((co_await db->InsertBatch(std::move(batch))).status) ++answered;
      if (co_await db->Count("x")) ++answered;
    }
  });
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(busy, idle);
}

}  // namespace
}  // namespace interfaces

// The in-memory RamDB: each operation calls the table's own and completes
// when awaited, with no post and no timer, so that a caller pays no trip
// through the executor.
#include <utility>

#include "internal/interfaces/ramdb.h"
#include "pkg/ramdb/tables.h"

namespace interfaces {
namespace {

// Boost awaitables start lazily, so the table is touched only once the caller awaits, and then on
// the awaiting thread; an awaitable that is dropped does nothing.
class TableRamDB final : public RamDB {
 public:
  explicit TableRamDB(std::shared_ptr<ramdb::Table> table) : table_(std::move(table)) {}

  // The coroutine frame keeps r as a reference, so the caller's pointer must live until the await
  // ends. The string views of the other operations need the same, while Insert and InsertBatch own
  // their arguments.
  boost::asio::awaitable<errors::Status> Delete(const ramdb::RecordPtr& r) override {
    co_return table_->Delete(r);
  }

  boost::asio::awaitable<errors::Result<ramdb::RecordPtr>> Get(std::string_view column,
                                                               std::string_view key) override {
    co_return table_->Get(column, key);
  }

  boost::asio::awaitable<errors::Status> Insert(ramdb::RecordPtr r) override {
    co_return table_->Insert(std::move(r));
  }

  boost::asio::awaitable<InsertOutcome> InsertBatch(
      std::vector<ramdb::RecordPtr> records) override {
    // A batch can be stored in part, so the count travels with the status: with a already in the
    // table, the batch b, c, a, d gives stored 2 and ErrRecordExists, and d is not stored.
    ramdb::BatchOutcome outcome = table_->InsertBatch(records);
    co_return InsertOutcome{outcome.stored, std::move(outcome.status)};
  }

  boost::asio::awaitable<errors::Result<std::vector<ramdb::RecordPtr>>> Select(
      std::string_view column) override {
    co_return table_->Select(column);
  }

  boost::asio::awaitable<errors::Result<std::vector<ramdb::RecordPtr>>> SelectPage(
      std::string_view column, std::optional<std::uint64_t> after, std::size_t limit) override {
    co_return table_->SelectPage(column, after, limit);
  }

  boost::asio::awaitable<errors::Result<std::size_t>> Count(std::string_view column) override {
    co_return table_->Count(column);
  }

  // True even when the table does not exist; that shows up as ErrNoTable from the operations
  // themselves.
  bool Available() const override { return true; }

 private:
  std::shared_ptr<ramdb::Table> table_;
};

}  // namespace

std::shared_ptr<RamDB> NewTableRamDB(std::shared_ptr<ramdb::Table> table) {
  return std::make_shared<TableRamDB>(std::move(table));
}

}  // namespace interfaces

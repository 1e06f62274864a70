#include "internal/produce/memory_store.h"

#include <limits>
#include <string_view>
#include <utility>

#include "pkg/check/check.h"
#include "pkg/ramdb/column.h"
#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/ram.h"

namespace produce {
namespace {

namespace asio = boost::asio;

// The table and its one index; names only this store sees.
constexpr std::string_view kTable = "produce";
constexpr std::string_view kColumn = "produce_code";

// The store's error for the table's: a table this store made always has its
// index, so only the record errors can come back.
errors::Error StoreError(const errors::Error& err) {
  if (err == ramdb::ErrRecordExists) return ErrItemExists;
  if (err == ramdb::ErrNoRecord) return ErrItemNotFound;
  CHECK(false, "memory store: unexpected table error");
  return err;
}

// The store's error for a conditional change's.
errors::Error ConditionalError(const errors::Error& err) {
  if (err == ramdb::ErrConditionFailed) return ErrPreconditionFailed;
  return StoreError(err);
}

// The table's condition of an Expect; the tag is made under the table's lock
// only when the Expect names tags.
auto Meets(const Expect& expect) {
  return [&expect](const ramdb::Record* stored) {
    if (stored == nullptr) return expect.MetBy(false);
    return expect.MetBy(true, stored->Key(), stored->Value());
  };
}

StoredItem ItemOf(const ramdb::Record& record) {
  return StoredItem{std::string(record.Key()), std::string(record.Value())};
}

class MemoryStore final : public Store {
 public:
  MemoryStore() : db_(ramdb::NewDatabase()), column_(kColumn) {
    const errors::Status created = db_->CreateTable(std::string(kTable), {std::string(kColumn)});
    CHECK(created.has_value(), "memory store: a fresh database refused its table");
    table_ = db_->From(kTable);
  }

  asio::awaitable<BatchOutcome> InsertNew(ItemBatch items) override {
    // The records (and their ids' digests) are made before the lock is taken.
    std::vector<ramdb::RecordPtr> records;
    records.reserve(items.Size());
    for (std::size_t i = 0; i < items.Size(); ++i) {
      const ItemBatch::Entry item = items[i];
      records.push_back(ramdb::NewRecord(item.key, column_, item.bytes));
    }
    ramdb::BatchOutcome outcome = table_->InsertBatch(records);
    if (!outcome.status)
      co_return BatchOutcome{outcome.stored, errors::Fail(StoreError(outcome.status.error()))};
    co_return BatchOutcome{outcome.stored, {}};
  }

  asio::awaitable<errors::Result<StoredItem>> Find(std::string_view key) override {
    errors::Result<ramdb::RecordPtr> record = table_->Get(kColumn, key);
    if (!record) co_return errors::Fail(StoreError(record.error()));
    co_return ItemOf(**record);
  }

  asio::awaitable<errors::Status> Remove(std::string_view key) override {
    // Delete goes by id and key column alone: the probe needs no bytes.
    const ramdb::RecordPtr probe = ramdb::NewRecord(key, column_, {});
    errors::Status removed = table_->Delete(probe);
    if (!removed) co_return errors::Fail(StoreError(removed.error()));
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<PutOutcome>> Put(StoredItem item, Expect expect) override {
    ramdb::RecordPtr record = ramdb::NewRecord(item.key, column_, item.bytes);
    errors::Result<ramdb::RecordPtr> replaced = table_->ReplaceIf(std::move(record), Meets(expect));
    if (!replaced) co_return errors::Fail(ConditionalError(replaced.error()));
    std::string tag = TagOf(item.key, item.bytes);
    const bool created = *replaced == nullptr;
    co_return PutOutcome{std::move(item), std::move(tag), created};
  }

  asio::awaitable<errors::Status> RemoveIf(std::string_view key, Expect expect) override {
    const ramdb::RecordPtr probe = ramdb::NewRecord(key, column_, {});
    errors::Result<ramdb::RecordPtr> removed = table_->DeleteIf(probe, Meets(expect));
    if (!removed) co_return errors::Fail(ConditionalError(removed.error()));
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<Page>> List(PageRequest request) override {
    CHECK(request.limit >= 1, "a page of no items");
    std::optional<std::uint64_t> after;
    if (request.after) after = request.after->Id();
    // One record past the page tells whether more follow.
    const std::size_t ask = request.limit == std::numeric_limits<std::size_t>::max()
                                ? request.limit
                                : request.limit + 1;
    errors::Result<std::vector<ramdb::RecordPtr>> records = table_->SelectPage(kColumn, after, ask);
    if (!records) co_return errors::Fail(StoreError(records.error()));
    Page page;
    const bool more = records->size() > request.limit;
    if (more) records->resize(request.limit);
    page.items.reserve(records->size());
    for (const ramdb::RecordPtr& r : *records) page.items.push_back(ItemOf(*r));
    if (more) page.next = Cursor::At(page.items.back().key);
    co_return page;
  }

  asio::awaitable<errors::Result<std::size_t>> Count() override {
    errors::Result<std::size_t> count = table_->Count(kColumn);
    if (!count) co_return errors::Fail(StoreError(count.error()));
    co_return *count;
  }

  bool Available() const override { return true; }

 private:
  std::unique_ptr<ramdb::Database> db_;
  std::shared_ptr<ramdb::Table> table_;
  const ramdb::ColumnName column_;  // shared by every record the store makes
};

}  // namespace

std::shared_ptr<Store> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

}  // namespace produce

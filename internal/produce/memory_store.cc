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

std::uint64_t SizeOf(std::string_view key, std::string_view bytes) {
  return key.size() + bytes.size();
}

// The change's outcome once the sink has kept it: a refusal of the durability
// makes the step's answer an unavailable store (it may or may not have
// happened, as store.h says of that error).
asio::awaitable<errors::Status> Settle(const std::shared_ptr<Durability>& durability) {
  if (!durability) co_return errors::Status{};
  co_return co_await durability->Wait();
}

}  // namespace

MemoryStore::MemoryStore() : db_(ramdb::NewDatabase()), column_(kColumn) {
  const errors::Status created = db_->CreateTable(std::string(kTable), {std::string(kColumn)});
  CHECK(created.has_value(), "memory store: a fresh database refused its table");
  table_ = db_->From(kTable);
}

asio::awaitable<BatchOutcome> MemoryStore::InsertNew(ItemBatch items) {
  // The records (and their ids' digests) are made before the lock is taken.
  std::vector<ramdb::RecordPtr> records;
  records.reserve(items.Size());
  for (std::size_t i = 0; i < items.Size(); ++i) {
    const ItemBatch::Entry item = items[i];
    records.push_back(ramdb::NewRecord(item.key, column_, item.bytes));
  }
  if (sink_ == nullptr) {
    ramdb::BatchOutcome outcome = table_->InsertBatch(records);
    if (!outcome.status)
      co_return BatchOutcome{outcome.stored, errors::Fail(StoreError(outcome.status.error()))};
    co_return BatchOutcome{outcome.stored, {}};
  }
  ramdb::BatchOutcome outcome;
  std::shared_ptr<Durability> durability;
  {
    std::lock_guard lock(write_mu_);
    if (errors::Status admitted = sink_->Admit(); !admitted) {
      outcome.status = errors::Fail(admitted.error());
    } else {
      outcome = table_->InsertBatch(records);
      if (outcome.stored > 0) {
        std::vector<Change> changes;
        changes.reserve(outcome.stored);
        for (std::size_t i = 0; i < outcome.stored; ++i) {
          const ItemBatch::Entry item = items[i];
          changes.push_back({Change::Kind::kCreated, item.key, item.bytes});
          footprint_.bytes += SizeOf(item.key, item.bytes);
        }
        footprint_.items += outcome.stored;
        durability = sink_->Record(changes, footprint_);
      }
      if (!outcome.status) outcome.status = errors::Fail(StoreError(outcome.status.error()));
    }
  }
  if (errors::Status kept = co_await Settle(durability); !kept)
    co_return BatchOutcome{outcome.stored, errors::Fail(kept.error())};
  co_return BatchOutcome{outcome.stored, std::move(outcome.status)};
}

asio::awaitable<errors::Result<StoredItem>> MemoryStore::Find(std::string_view key) {
  errors::Result<ramdb::RecordPtr> record = table_->Get(kColumn, key);
  if (!record) co_return errors::Fail(StoreError(record.error()));
  co_return ItemOf(**record);
}

asio::awaitable<errors::Status> MemoryStore::Remove(std::string_view key) {
  // Delete goes by id and key column alone: the probe needs no bytes.
  const ramdb::RecordPtr probe = ramdb::NewRecord(key, column_, {});
  if (sink_ == nullptr) {
    errors::Status removed = table_->Delete(probe);
    if (!removed) co_return errors::Fail(StoreError(removed.error()));
    co_return errors::Status{};
  }
  errors::Status removed;
  std::shared_ptr<Durability> durability;
  {
    std::lock_guard lock(write_mu_);
    removed = sink_->Admit();
    if (removed) {
      Forget(key);
      removed = table_->Delete(probe);
      if (removed) {
        const Change change{Change::Kind::kDeleted, key, {}};
        durability = sink_->Record(std::span(&change, 1), footprint_);
      } else {
        removed = errors::Fail(StoreError(removed.error()));
      }
    }
  }
  if (!removed) co_return removed;
  co_return co_await Settle(durability);
}

asio::awaitable<errors::Result<PutOutcome>> MemoryStore::Put(StoredItem item, Expect expect) {
  ramdb::RecordPtr record = ramdb::NewRecord(item.key, column_, item.bytes);
  errors::Result<ramdb::RecordPtr> replaced;
  std::shared_ptr<Durability> durability;
  if (sink_ == nullptr) {
    replaced = table_->ReplaceIf(std::move(record), Meets(expect));
  } else {
    std::lock_guard lock(write_mu_);
    if (errors::Status admitted = sink_->Admit(); !admitted)
      co_return errors::Fail(admitted.error());
    replaced = table_->ReplaceIf(std::move(record), Meets(expect));
    if (replaced) {
      if (*replaced != nullptr) {
        footprint_.bytes -= SizeOf((*replaced)->Key(), (*replaced)->Value());
        footprint_.items -= 1;
      }
      footprint_.bytes += SizeOf(item.key, item.bytes);
      footprint_.items += 1;
      const Change change{*replaced == nullptr ? Change::Kind::kCreated : Change::Kind::kUpdated,
                          item.key, item.bytes};
      durability = sink_->Record(std::span(&change, 1), footprint_);
    }
  }
  if (!replaced) co_return errors::Fail(ConditionalError(replaced.error()));
  if (errors::Status kept = co_await Settle(durability); !kept)
    co_return errors::Fail(kept.error());
  std::string tag = TagOf(item.key, item.bytes);
  const bool created = *replaced == nullptr;
  co_return PutOutcome{std::move(item), std::move(tag), created};
}

asio::awaitable<errors::Status> MemoryStore::RemoveIf(std::string_view key, Expect expect) {
  const ramdb::RecordPtr probe = ramdb::NewRecord(key, column_, {});
  errors::Result<ramdb::RecordPtr> removed;
  std::shared_ptr<Durability> durability;
  if (sink_ == nullptr) {
    removed = table_->DeleteIf(probe, Meets(expect));
  } else {
    std::lock_guard lock(write_mu_);
    if (errors::Status admitted = sink_->Admit(); !admitted)
      co_return errors::Fail(admitted.error());
    removed = table_->DeleteIf(probe, Meets(expect));
    if (removed) {
      footprint_.bytes -= SizeOf((*removed)->Key(), (*removed)->Value());
      footprint_.items -= 1;
      const Change change{Change::Kind::kDeleted, key, {}};
      durability = sink_->Record(std::span(&change, 1), footprint_);
    }
  }
  if (!removed) co_return errors::Fail(ConditionalError(removed.error()));
  co_return co_await Settle(durability);
}

asio::awaitable<errors::Result<Page>> MemoryStore::List(PageRequest request) {
  CHECK(request.limit >= 1, "a page of no items");
  std::optional<std::uint64_t> after;
  if (request.after) after = request.after->Id();
  // One record past the page tells whether more follow.
  const std::size_t ask =
      request.limit == std::numeric_limits<std::size_t>::max() ? request.limit : request.limit + 1;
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

asio::awaitable<errors::Result<std::size_t>> MemoryStore::Count() {
  errors::Result<std::size_t> count = table_->Count(kColumn);
  if (!count) co_return errors::Fail(StoreError(count.error()));
  co_return *count;
}

bool MemoryStore::Available() const {
  if (sink_ == nullptr) return true;
  std::lock_guard lock(write_mu_);
  return sink_->Admit().has_value();
}

void MemoryStore::Attach(ChangeSink* sink) { sink_ = sink; }

void MemoryStore::Forget(std::string_view key) {
  errors::Result<ramdb::RecordPtr> stored = table_->Get(kColumn, key);
  if (!stored) return;
  footprint_.bytes -= SizeOf((*stored)->Key(), (*stored)->Value());
  footprint_.items -= 1;
}

void MemoryStore::Apply(const Change& change) {
  std::lock_guard lock(write_mu_);
  if (change.kind != Change::Kind::kDeleted) {
    // Most changes replayed create a key: one insertion, no lookup first.
    const ramdb::RecordPtr record = ramdb::NewRecord(change.key, column_, change.bytes);
    if (!table_->Insert(record)) {
      Forget(change.key);
      (void)table_->Delete(record);
      const errors::Status stored = table_->Insert(record);
      CHECK(stored.has_value(), "memory store: a key just removed is stored");
    }
  } else {
    Forget(change.key);
    (void)table_->Delete(ramdb::NewRecord(change.key, column_, {}));
    return;
  }
  footprint_.bytes += SizeOf(change.key, change.bytes);
  footprint_.items += 1;
}

void MemoryStore::Capture(const std::function<void(ItemList, const Footprint&)>& with) {
  std::lock_guard lock(write_mu_);
  errors::Result<std::vector<ramdb::RecordPtr>> records = table_->Select(kColumn);
  CHECK(records.has_value(), "memory store: its own index is missing");
  with(ItemList(std::move(*records)), footprint_);
}

std::shared_ptr<Store> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

}  // namespace produce

#include "internal/produce/memory_store.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/produce/search.h"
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

// A record's value is the item's facets and then its bytes:
//   u32 code size, u32 name size, u32 currency size, u8 priced, i64 amount,
//   folded code, folded name, currency, bytes
// (native byte order: the value never leaves the process). A scan reads the
// facets in place, next to the record's key, without parsing or folding.
constexpr std::size_t kHead = 3 * sizeof(std::uint32_t) + 1 + sizeof(std::int64_t);

std::uint32_t Size32(std::size_t n) {
  CHECK(n <= std::numeric_limits<std::uint32_t>::max(), "memory store: a facet over 4 GiB");
  return static_cast<std::uint32_t>(n);
}

std::string ValueOf(const ItemFacets& facets, std::string_view bytes) {
  std::string value(kHead, '\0');
  const std::uint32_t sizes[3] = {Size32(facets.code.size()), Size32(facets.name.size()),
                                  Size32(facets.currency.size())};
  std::memcpy(value.data(), sizes, sizeof(sizes));
  value[sizeof(sizes)] = facets.amount ? 1 : 0;
  const std::int64_t amount = facets.amount.value_or(0);
  std::memcpy(value.data() + sizeof(sizes) + 1, &amount, sizeof(amount));
  value.append(facets.code).append(facets.name).append(facets.currency).append(bytes);
  return value;
}

struct Parts {
  FacetsRef facets;
  std::string_view bytes;
};

Parts PartsOf(const ramdb::Record& record) {
  const std::string_view value = record.Value();
  CHECK(value.size() >= kHead, "memory store: a record without facets");
  std::uint32_t sizes[3];
  std::memcpy(sizes, value.data(), sizeof(sizes));
  std::int64_t amount = 0;
  std::memcpy(&amount, value.data() + sizeof(sizes) + 1, sizeof(amount));
  Parts parts;
  std::string_view rest = value.substr(kHead);
  parts.facets.code = rest.substr(0, sizes[0]);
  parts.facets.name = rest.substr(sizes[0], sizes[1]);
  parts.facets.currency = rest.substr(sizes[0] + sizes[1], sizes[2]);
  if (value[sizeof(sizes)] != 0) parts.facets.amount = amount;
  parts.bytes = rest.substr(std::size_t{sizes[0]} + sizes[1] + sizes[2]);
  return parts;
}

StoredItem ItemOf(const ramdb::Record& record) {
  return StoredItem{std::string(record.Key()), std::string(PartsOf(record).bytes)};
}

// A filtered walk of one order, run under the store's lock: counts what it
// examines and keeps the matches, one past the page to tell whether more
// follow. It holds plain pointers, good while the lock is held; Finish,
// under the same hold, copies out what the page shows.
class PageWalk {
 public:
  explicit PageWalk(const PageRequest& request) : request_(request) {}

  // Whether the walk goes on after the record at this position.
  bool Visit(const ramdb::Record& r, std::string_view position) {
    ++examined_;
    last_ = {&r, position};
    if (Keeps(request_.filter, PartsOf(r).facets)) {
      if (matches_.size() == request_.limit) {
        more_ = true;
        return false;
      }
      matches_.push_back(last_);
    }
    return examined_ < request_.budget;
  }

  Page Finish() const {
    Page page;
    page.items.reserve(matches_.size());
    for (const Seen& m : matches_) page.items.push_back(ItemOf(*m.record));
    if (more_) {
      page.next = CursorAt(matches_.back());
    } else if (examined_ == request_.budget) {
      page.next = CursorAt(last_);
    }
    return page;
  }

 private:
  struct Seen {
    const ramdb::Record* record = nullptr;
    std::string_view position;
  };

  Cursor CursorAt(const Seen& seen) const {
    if (request_.order == Order::kId) return Cursor::At(seen.record->Key());
    return Cursor::InOrder(request_.order, std::string(seen.position));
  }

  const PageRequest& request_;
  std::vector<Seen> matches_;
  std::size_t examined_ = 0;
  bool more_ = false;
  Seen last_;
};

class MemoryStore final : public Store {
 public:
  MemoryStore() : db_(ramdb::NewDatabase()), column_(kColumn) {
    const errors::Status created = db_->CreateTable(std::string(kTable), {std::string(kColumn)});
    CHECK(created.has_value(), "memory store: a fresh database refused its table");
    table_ = db_->From(kTable);
  }

  asio::awaitable<BatchOutcome> InsertNew(ItemBatch items) override {
    // The records, their facets and their places in the orders are made
    // before the lock is taken.
    std::vector<ramdb::RecordPtr> records;
    std::vector<Filed> filed;
    records.reserve(items.Size());
    filed.reserve(items.Size());
    for (std::size_t i = 0; i < items.Size(); ++i) {
      const ItemBatch::Entry item = items[i];
      const ItemFacets facets = FacetsOf(item.key, item.bytes);
      records.push_back(ramdb::NewRecord(item.key, column_, ValueOf(facets, item.bytes)));
      filed.push_back(FiledOf(records.back()));
    }
    std::lock_guard lock(mutex_);
    ramdb::BatchOutcome outcome = table_->InsertBatch(records);
    for (std::size_t i = 0; i < outcome.stored; ++i) FileInOrders(std::move(filed[i]));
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
    std::lock_guard lock(mutex_);
    errors::Result<ramdb::RecordPtr> record = table_->Get(kColumn, key);
    if (!record) co_return errors::Fail(StoreError(record.error()));
    errors::Status removed = table_->Delete(*record);
    if (!removed) co_return errors::Fail(StoreError(removed.error()));
    DropFromOrders(**record);
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<Page>> List(PageRequest request) override {
    co_return ListNow(std::move(request));
  }

  asio::awaitable<errors::Result<std::size_t>> Count() override {
    errors::Result<std::size_t> count = table_->Count(kColumn);
    if (!count) co_return errors::Fail(StoreError(count.error()));
    co_return *count;
  }

  bool Available() const override { return true; }

 private:
  // An ordered index of a sorted order: OrderPosition to record.
  using OrderIndex = std::map<std::string, ramdb::RecordPtr, std::less<>>;

  // A record and its places in the sorted orders.
  struct Filed {
    ramdb::RecordPtr record;
    std::string code_position;
    std::string name_position;
  };

  static Filed FiledOf(ramdb::RecordPtr record) {
    const FacetsRef facets = PartsOf(*record).facets;
    std::string code = OrderPosition(SortText(Order::kCode, facets), record->Key());
    std::string name = OrderPosition(SortText(Order::kName, facets), record->Key());
    return {std::move(record), std::move(code), std::move(name)};
  }

  // The work of List, done before it returns.
  errors::Result<Page> ListNow(PageRequest request) {
    CHECK(request.limit >= 1, "a page of no items");
    CHECK(request.filter.Empty() || request.budget > request.limit,
          "a scan budget no larger than the page");
    CHECK(!request.after || request.after->Of() == request.order, "a cursor of another order");
    if (request.order == Order::kId && request.filter.Empty()) return IdPage(request);
    // Unfiltered, every item examined matches: the page ends before the budget.
    if (request.filter.Empty()) request.budget = std::numeric_limits<std::size_t>::max();
    PageWalk walk(request);
    std::lock_guard lock(mutex_);
    if (request.order == Order::kId) {
      std::optional<std::uint64_t> after;
      if (request.after) after = request.after->Id();
      if (!ScanIds(after, walk)) return errors::Fail(StoreError(ramdb::ErrNoIndex));
      return walk.Finish();
    }
    const OrderIndex& index = request.order == Order::kCode ? by_code_ : by_name_;
    auto it = request.after ? index.upper_bound(request.after->Position()) : index.begin();
    for (; it != index.end(); ++it) {
      if (!walk.Visit(*it->second, it->first)) break;
    }
    return walk.Finish();
  }

  // Walks the id order from after: the records' pointers come from the
  // table in runs, and each run is visited with the records a few places
  // ahead already on their way into the cache, since records lie scattered
  // in memory while their pointers lie in order. The caller holds mutex_,
  // under which the table does not change between runs. False only when
  // the table refused the scan.
  bool ScanIds(std::optional<std::uint64_t> after, PageWalk& walk) {
    constexpr std::size_t kRun = 4096;
    constexpr std::size_t kAhead = 24;
    std::vector<const ramdb::Record*> run;
    run.reserve(kRun);
    for (;;) {
      run.clear();
      errors::Status scanned = table_->Scan(kColumn, after, [&](const ramdb::RecordPtr& r) {
        run.push_back(r.get());
        return run.size() < kRun;
      });
      if (!scanned) return false;
      for (std::size_t i = 0; i < run.size(); ++i) {
        if (i + kAhead < run.size()) {
          const char* ahead = reinterpret_cast<const char*>(run[i + kAhead]);
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + 64);
        }
        if (!walk.Visit(*run[i], {})) return true;
      }
      if (run.size() < kRun) return true;
      after = run.back()->Id();
    }
  }

  // The page of the default order without a filter, as the table gives it.
  errors::Result<Page> IdPage(const PageRequest& request) {
    std::optional<std::uint64_t> after;
    if (request.after) after = request.after->Id();
    // One record past the page tells whether more follow.
    const std::size_t ask = request.limit == std::numeric_limits<std::size_t>::max()
                                ? request.limit
                                : request.limit + 1;
    errors::Result<std::vector<ramdb::RecordPtr>> records = table_->SelectPage(kColumn, after, ask);
    if (!records) return errors::Fail(StoreError(records.error()));
    Page page;
    const bool more = records->size() > request.limit;
    if (more) records->resize(request.limit);
    page.items.reserve(records->size());
    for (const ramdb::RecordPtr& r : *records) page.items.push_back(ItemOf(*r));
    if (more) page.next = Cursor::At(page.items.back().key);
    return page;
  }

  // The sorted orders' part of storing a record: every write path that files
  // a record in the table calls it in the same hold of mutex_.
  void FileInOrders(Filed filed) {
    by_code_.emplace(std::move(filed.code_position), filed.record);
    by_name_.emplace(std::move(filed.name_position), std::move(filed.record));
  }

  // The sorted orders' part of removing a stored record: every write path
  // that takes a record out of the table calls it in the same hold of mutex_.
  void DropFromOrders(const ramdb::Record& record) {
    const FacetsRef facets = PartsOf(record).facets;
    by_code_.erase(OrderPosition(SortText(Order::kCode, facets), record.Key()));
    by_name_.erase(OrderPosition(SortText(Order::kName, facets), record.Key()));
  }

  std::unique_ptr<ramdb::Database> db_;
  std::shared_ptr<ramdb::Table> table_;
  const ramdb::ColumnName column_;  // shared by every record the store makes
  // Held by every change and by every sorted or filtered page, so that the
  // table and the sorted orders change and are read together.
  std::mutex mutex_;
  OrderIndex by_code_;
  OrderIndex by_name_;
};

}  // namespace

std::shared_ptr<Store> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

}  // namespace produce

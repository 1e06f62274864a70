#include "internal/produce/memory_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "internal/produce/search.h"
#include "pkg/check/check.h"
#include "pkg/ramdb/column.h"
#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/ram.h"

namespace catalogue::produce {
namespace {

namespace asio = boost::asio;

// The most entries a page read reserves room for at once; a longer page
// grows its list as it goes.
constexpr std::size_t kReadRoom = 10001;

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

// The record of an item: the facets and then the bytes, written straight
// into the record.
ramdb::RecordPtr RecordOf(std::string_view key, const ramdb::ColumnName& column,
                          const FacetsRef& facets, std::string_view bytes) {
  char head[kHead];
  const std::uint32_t sizes[3] = {Size32(facets.code.size()), Size32(facets.name.size()),
                                  Size32(facets.currency.size())};
  std::memcpy(head, sizes, sizeof(sizes));
  head[sizeof(sizes)] = facets.amount ? 1 : 0;
  const std::int64_t amount = facets.amount.value_or(0);
  std::memcpy(head + sizeof(sizes) + 1, &amount, sizeof(amount));
  const std::string_view parts[] = {std::string_view(head, kHead), facets.code, facets.name,
                                    facets.currency, bytes};
  return ramdb::NewRecord(key, column, std::span<const std::string_view>(parts));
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

// The bytes alone, without taking the facets apart: for reads that hand out
// the item and nothing else.
std::string_view BytesOf(const ramdb::Record& record) {
  const std::string_view value = record.Value();
  CHECK(value.size() >= kHead, "memory store: a record without facets");
  std::uint32_t sizes[3];
  std::memcpy(sizes, value.data(), sizeof(sizes));
  return value.substr(kHead + std::size_t{sizes[0]} + sizes[1] + sizes[2]);
}

// What the sorted orders sort a record by.
std::string_view CodeText(const ramdb::Record& record) { return PartsOf(record).facets.code; }
std::string_view NameText(const ramdb::Record& record) { return PartsOf(record).facets.name; }

StoredItem ItemOf(const ramdb::Record& record) {
  return StoredItem{std::string(record.Key()), std::string(PartsOf(record).bytes)};
}

// The table's condition of an Expect; the tag is made under the table's lock,
// over the item's bytes without the facets, only when the Expect names tags.
auto Meets(const Expect& expect) {
  return [&expect](const ramdb::Record* stored) {
    if (stored == nullptr) return expect.MetBy(false);
    return expect.MetBy(true, stored->Key(), PartsOf(*stored).bytes);
  };
}

std::uint64_t SizeOf(std::string_view key, std::string_view bytes) {
  return key.size() + bytes.size();
}

std::uint64_t SizeOf(const ramdb::Record& record) {
  return SizeOf(record.Key(), PartsOf(record).bytes);
}

// The change's outcome once the sink has kept it: a refusal of the durability
// makes the step's answer an unavailable store (it may or may not have
// happened, as store.h says of that error). A step without a durability
// (no sink, or nothing changed) is settled already: callers test
// Settled first and await Settle only when it is false, so that such a step
// makes no coroutine frame for it.
bool Settled(const std::shared_ptr<Durability>& durability) { return durability == nullptr; }

asio::awaitable<errors::Status> Settle(const std::shared_ptr<Durability>& durability) {
  co_return co_await durability->Wait();
}

// A filtered walk of one order, run under the store's lock: counts what it
// examines and keeps the matches, one past the page to tell whether more
// follow. It holds plain pointers, good while the lock is held; Finish,
// under the same hold, copies out what the page shows.
}  // namespace

class MemoryStore::PageWalk {
 public:
  // A walk of the id order when index is null, else of the index's order.
  PageWalk(const PageRequest& request, const OrderIndex* index)
      : request_(request), index_(index) {}

  // Whether the walk goes on after this record.
  bool Visit(const ramdb::Record& r) {
    ++examined_;
    last_ = &r;
    if (Keeps(request_.filter, PartsOf(r).facets)) {
      if (matches_.size() == request_.limit) {
        more_ = true;
        return false;
      }
      matches_.push_back(&r);
    }
    return examined_ < request_.budget;
  }

  Page Finish() const {
    Page page;
    page.items.reserve(matches_.size());
    for (const ramdb::Record* m : matches_) page.items.push_back(ItemOf(*m));
    if (more_) {
      page.next = CursorAt(*matches_.back());
    } else if (examined_ == request_.budget) {
      page.next = CursorAt(*last_);
    }
    return page;
  }

 private:
  Cursor CursorAt(const ramdb::Record& r) const {
    if (index_ == nullptr) return Cursor::At(r.Key());
    return Cursor::InOrder(request_.order, index_->PositionOf(r));
  }

  const PageRequest& request_;
  const OrderIndex* index_;
  std::vector<const ramdb::Record*> matches_;
  std::size_t examined_ = 0;
  bool more_ = false;
  const ramdb::Record* last_ = nullptr;
};

ItemBatch::Entry ItemList::operator[](std::size_t i) const {
  return {records_[i]->Key(), PartsOf(*records_[i]).bytes};
}

MemoryStore::MemoryStore(Search search)
    : db_(ramdb::NewDatabase()),
      column_(kColumn),
      searchable_(search == Search::kKept),
      by_code_(CodeText),
      by_name_(NameText) {
  const errors::Status created = db_->CreateTable(std::string(kTable), {std::string(kColumn)});
  CHECK(created.has_value(), "memory store: a fresh database refused its table");
  table_ = db_->From(kTable);
}

MemoryStore::Filed MemoryStore::FiledOf(std::string_view key, std::string_view bytes) const {
  ItemFacets facets;
  return FiledOf(key, bytes, facets);
}

MemoryStore::Filed MemoryStore::FiledOf(std::string_view key, std::string_view bytes,
                                        ItemFacets& facets) const {
  if (!searchable_) return {RecordOf(key, column_, {}, bytes), {}, {}};
  FacetsInto(key, bytes, facets);
  ramdb::RecordPtr record = RecordOf(key, column_, facets.Ref(), bytes);
  const OrderIndex::Entry code = by_code_.EntryOf(*record);
  const OrderIndex::Entry name = by_name_.EntryOf(*record);
  return {std::move(record), code, name};
}

void MemoryStore::FileStored(const Filed& filed, std::string_view key, std::string_view bytes) {
  footprint_.bytes += SizeOf(key, bytes);
  footprint_.items += 1;
  if (!searchable_) return;
  by_code_.Insert(filed.code);
  by_name_.Insert(filed.name);
}

void MemoryStore::DropStored(const ramdb::Record& record) {
  footprint_.bytes -= SizeOf(record);
  footprint_.items -= 1;
  if (!searchable_) return;
  by_code_.Remove(record);
  by_name_.Remove(record);
}

errors::Status MemoryStore::AdmitNow() const { return sink_ ? sink_->Admit() : errors::Status{}; }

asio::awaitable<BatchOutcome> MemoryStore::InsertNew(ItemBatch items) {
  // The records, their facets and their entries in the orders are made
  // before the lock is taken. A batch whose first item is stored is refused
  // by the insert under the hold below: no lookup ahead of it, whose table
  // lock would wait for the other threads' inserts on every batch.
  std::vector<ramdb::RecordPtr> records;
  std::vector<OrderIndex::Entry> codes;
  std::vector<OrderIndex::Entry> names;
  records.reserve(items.Size());
  codes.reserve(searchable_ ? items.Size() : 0);
  names.reserve(searchable_ ? items.Size() : 0);
  ItemFacets facets;  // one item's at a time, in room kept from item to item
  for (std::size_t i = 0; i < items.Size(); ++i) {
    const ItemBatch::Entry item = items[i];
    Filed filed = FiledOf(item.key, item.bytes, facets);
    records.push_back(std::move(filed.record));
    if (searchable_) {
      codes.push_back(filed.code);
      names.push_back(filed.name);
    }
  }
  ramdb::BatchOutcome outcome;
  std::shared_ptr<Durability> durability;
  {
    std::lock_guard lock(mutex_);
    if (errors::Status admitted = AdmitNow(); !admitted) {
      outcome.status = errors::Fail(admitted.error());
    } else {
      outcome = table_->InsertBatch(records);
      // The table holds the stored records now, which the entries point to.
      if (searchable_) {
        by_code_.InsertAll(std::span(codes).first(outcome.stored));
        by_name_.InsertAll(std::span(names).first(outcome.stored));
      }
      std::vector<Change> changes;
      changes.reserve(sink_ ? outcome.stored : 0);
      for (std::size_t i = 0; i < outcome.stored; ++i) {
        const ItemBatch::Entry item = items[i];
        footprint_.bytes += SizeOf(item.key, item.bytes);
        if (sink_) changes.push_back({Change::Kind::kCreated, item.key, item.bytes});
      }
      footprint_.items += outcome.stored;
      if (sink_ && outcome.stored > 0) durability = sink_->Record(changes, footprint_);
      if (!outcome.status) outcome.status = errors::Fail(StoreError(outcome.status.error()));
    }
  }
  if (!Settled(durability)) {
    if (errors::Status kept = co_await Settle(durability); !kept)
      co_return BatchOutcome{outcome.stored, errors::Fail(kept.error())};
  }
  co_return BatchOutcome{outcome.stored, std::move(outcome.status)};
}

asio::awaitable<errors::Result<StoredItem>> MemoryStore::Find(std::string_view key) {
  errors::Result<ramdb::RecordPtr> record = table_->Get(kColumn, key);
  if (!record) co_return errors::Fail(StoreError(record.error()));
  co_return ItemOf(**record);
}

errors::Result<ramdb::RecordPtr> MemoryStore::RemoveNow(std::string_view key) {
  errors::Result<ramdb::RecordPtr> stored = table_->Get(kColumn, key);
  if (!stored) return errors::Fail(StoreError(stored.error()));
  errors::Status removed = table_->Delete(*stored);
  if (!removed) return errors::Fail(StoreError(removed.error()));
  DropStored(**stored);
  return stored;
}

asio::awaitable<errors::Status> MemoryStore::Remove(std::string_view key) {
  errors::Status removed;
  std::shared_ptr<Durability> durability;
  {
    std::lock_guard lock(mutex_);
    removed = AdmitNow();
    if (removed) {
      errors::Result<ramdb::RecordPtr> record = RemoveNow(key);
      if (!record) {
        removed = errors::Fail(record.error());
      } else if (sink_) {
        const Change change{Change::Kind::kDeleted, key, {}, PartsOf(**record).bytes};
        durability = sink_->Record(std::span(&change, 1), footprint_);
      }
    }
  }
  if (!removed || Settled(durability)) co_return removed;
  co_return co_await Settle(durability);
}

asio::awaitable<errors::Result<PutOutcome>> MemoryStore::Put(StoredItem item, Expect expect) {
  Filed filed = FiledOf(item.key, item.bytes);
  errors::Result<ramdb::RecordPtr> replaced;
  std::shared_ptr<Durability> durability;
  {
    std::lock_guard lock(mutex_);
    if (errors::Status admitted = AdmitNow(); !admitted) co_return errors::Fail(admitted.error());
    replaced = table_->ReplaceIf(filed.record, Meets(expect));
    if (replaced) {
      if (*replaced != nullptr) DropStored(**replaced);
      FileStored(filed, item.key, item.bytes);
      if (sink_) {
        const Change change{*replaced == nullptr ? Change::Kind::kCreated : Change::Kind::kUpdated,
                            item.key, item.bytes};
        durability = sink_->Record(std::span(&change, 1), footprint_);
      }
    }
  }
  if (!replaced) co_return errors::Fail(ConditionalError(replaced.error()));
  if (!Settled(durability)) {
    if (errors::Status kept = co_await Settle(durability); !kept)
      co_return errors::Fail(kept.error());
  }
  std::string tag = TagOf(item.key, item.bytes);
  const bool created = *replaced == nullptr;
  co_return PutOutcome{std::move(item), std::move(tag), created};
}

asio::awaitable<errors::Status> MemoryStore::RemoveIf(std::string_view key, Expect expect) {
  const ramdb::RecordPtr probe = ramdb::NewRecord(key, column_, std::string_view());
  errors::Result<ramdb::RecordPtr> removed;
  std::shared_ptr<Durability> durability;
  {
    std::lock_guard lock(mutex_);
    if (errors::Status admitted = AdmitNow(); !admitted) co_return errors::Fail(admitted.error());
    removed = table_->DeleteIf(probe, Meets(expect));
    if (removed) {
      DropStored(**removed);
      if (sink_) {
        const Change change{Change::Kind::kDeleted, key, {}, PartsOf(**removed).bytes};
        durability = sink_->Record(std::span(&change, 1), footprint_);
      }
    }
  }
  if (!removed) co_return errors::Fail(ConditionalError(removed.error()));
  if (Settled(durability)) co_return errors::Status{};
  co_return co_await Settle(durability);
}

asio::awaitable<errors::Result<Page>> MemoryStore::List(PageRequest request) {
  co_return ListNow(std::move(request));
}

errors::Result<Page> MemoryStore::ListNow(PageRequest request) {
  CHECK(request.limit >= 1, "a page of no items");
  CHECK(request.filter.Empty() || request.budget > request.limit,
        "a scan budget no larger than the page");
  CHECK(!request.after || request.after->Of() == request.order, "a cursor of another order");
  if (request.order == Order::kId && request.filter.Empty()) return IdPage(request);
  if (!searchable_) {
    return errors::Fail(errors::Error("memory store: search and the sorted orders are not kept",
                                      errors::ErrorCode::kFailedPrecondition));
  }
  // Unfiltered, every item examined matches: the page ends before the budget.
  if (request.filter.Empty()) request.budget = std::numeric_limits<std::size_t>::max();
  std::lock_guard lock(mutex_);
  if (request.order == Order::kId) {
    PageWalk walk(request, nullptr);
    std::optional<std::uint64_t> after;
    if (request.after) after = request.after->Id();
    if (!ScanIds(after, walk)) return errors::Fail(StoreError(ramdb::ErrNoIndex));
    return walk.Finish();
  }
  const OrderIndex& index = request.order == Order::kCode ? by_code_ : by_name_;
  PageWalk walk(request, &index);
  index.AscendAfter(request.after ? &request.after->Position() : nullptr,
                    [&walk](const ramdb::Record& r) { return walk.Visit(r); });
  return walk.Finish();
}

// Walks the id order from after: the records' pointers come from the
// table in runs, and each run is visited with the records a few places
// ahead already on their way into the cache, since records lie scattered
// in memory while their pointers lie in order. The caller holds mutex_,
// under which the table does not change between runs. False only when
// the table refused the scan.
bool MemoryStore::ScanIds(std::optional<std::uint64_t> after, PageWalk& walk) {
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
      if (!walk.Visit(*run[i])) return true;
    }
    if (run.size() < kRun) return true;
    after = run.back()->Id();
  }
}

// The page of the default order without a filter, as the table gives it.
errors::Result<Page> MemoryStore::IdPage(const PageRequest& request) {
  std::optional<std::uint64_t> after;
  if (request.after) after = request.after->Id();
  // One record past the page tells whether more follow.
  const std::size_t ask =
      request.limit == std::numeric_limits<std::size_t>::max() ? request.limit : request.limit + 1;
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

asio::awaitable<errors::Status> MemoryStore::Read(std::string_view key, ItemVisitor& visit) {
  errors::Result<ramdb::RecordPtr> record = table_->Get(kColumn, key);
  if (!record) co_return errors::Fail(StoreError(record.error()));
  const ItemBatch::Entry item{(*record)->Key(), BytesOf(**record)};
  visit.Visit(std::span(&item, 1));
  co_return errors::Status{};
}

asio::awaitable<errors::Result<std::optional<Cursor>>> MemoryStore::ReadPage(PageRequest request,
                                                                             ItemVisitor& visit) {
  if (request.order != Order::kId || !request.filter.Empty()) {
    co_return co_await Store::ReadPage(std::move(request), visit);
  }
  co_return IdRead(request, visit);
}

// IdPage's page, visited under the one hold of the table's lock that walks
// it: no record is copied out or referenced, and the page's items reach the
// visitor as one span. The walk takes the records' pointers from the tree
// first; their texts are then read with the records a few places ahead
// already on their way into the cache, as ScanIds does.
errors::Result<std::optional<Cursor>> MemoryStore::IdRead(const PageRequest& request,
                                                          ItemVisitor& visit) {
  CHECK(request.limit >= 1, "a page of no items");
  CHECK(!request.after || request.after->Of() == Order::kId, "a cursor of another order");
  constexpr std::size_t kAhead = 16;
  std::optional<std::uint64_t> after;
  if (request.after) after = request.after->Id();
  // One record past the page tells whether more follow.
  const std::size_t ask =
      request.limit == std::numeric_limits<std::size_t>::max() ? request.limit : request.limit + 1;
  std::vector<const ramdb::Record*> records;
  records.reserve(std::min<std::size_t>(ask, kReadRoom));
  std::vector<ItemBatch::Entry> items;
  bool more = false;
  std::string last;  // the key of the page's last item, when more follow
  errors::Status scanned = table_->Scan(
      kColumn, after,
      [&](const ramdb::RecordPtr& r) {
        records.push_back(r.get());
        return records.size() < ask;
      },
      [&] {
        more = records.size() > request.limit;
        if (more) records.pop_back();
        items.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
          if (i + kAhead < records.size()) {
            const char* ahead = reinterpret_cast<const char*>(records[i + kAhead]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
          }
          items.push_back({records[i]->Key(), BytesOf(*records[i])});
        }
        if (more) last = items.back().key;
        if (!items.empty()) visit.Visit(items);
      });
  if (!scanned) return errors::Fail(StoreError(scanned.error()));
  if (!more) return std::nullopt;
  return Cursor::At(last);
}

asio::awaitable<errors::Result<std::size_t>> MemoryStore::Count() {
  errors::Result<std::size_t> count = table_->Count(kColumn);
  if (!count) co_return errors::Fail(StoreError(count.error()));
  co_return *count;
}

bool MemoryStore::Available() const {
  if (sink_ == nullptr) return true;
  std::lock_guard lock(mutex_);
  return sink_->Admit().has_value();
}

namespace {

// Two sinks heard as one: both admit a step before it runs, and both hear
// it, first then second; the step waits for both durabilities.
class SinkPair final : public ChangeSink {
 public:
  SinkPair(ChangeSink* first, ChangeSink* second) : first_(first), second_(second) {}

  errors::Status Admit() override {
    if (errors::Status admitted = first_->Admit(); !admitted) return admitted;
    return second_->Admit();
  }

  std::shared_ptr<Durability> Record(std::span<const Change> changes,
                                     const Footprint& after) override {
    std::shared_ptr<Durability> a = first_->Record(changes, after);
    std::shared_ptr<Durability> b = second_->Record(changes, after);
    if (!a) return b;
    if (!b) return a;
    return std::make_shared<Both>(std::move(a), std::move(b));
  }

 private:
  class Both final : public Durability {
   public:
    Both(std::shared_ptr<Durability> a, std::shared_ptr<Durability> b)
        : a_(std::move(a)), b_(std::move(b)) {}
    asio::awaitable<errors::Status> Wait() override {
      errors::Status first = co_await a_->Wait();
      errors::Status second = co_await b_->Wait();
      co_return first ? second : first;
    }

   private:
    std::shared_ptr<Durability> a_;
    std::shared_ptr<Durability> b_;
  };

  ChangeSink* first_;
  ChangeSink* second_;
};

}  // namespace

void MemoryStore::Attach(ChangeSink* sink) {
  if (sink_ == nullptr) {
    sink_ = sink;
    return;
  }
  auto pair = std::make_unique<SinkPair>(sink_, sink);
  sink_ = pair.get();
  sinks_.push_back(std::move(pair));
}

void MemoryStore::Apply(const Change& change) {
  std::lock_guard lock(mutex_);
  if (change.kind == Change::Kind::kDeleted) {
    (void)RemoveNow(change.key);
    return;
  }
  // Most changes replayed create a key: one insertion, no lookup first.
  Filed filed = FiledOf(change.key, change.bytes);
  if (!table_->Insert(filed.record)) {
    const errors::Result<ramdb::RecordPtr> dropped = RemoveNow(change.key);
    CHECK(dropped.has_value(), "memory store: a key refused as stored is not stored");
    const errors::Status stored = table_->Insert(filed.record);
    CHECK(stored.has_value(), "memory store: a key just removed is stored");
  }
  FileStored(filed, change.key, change.bytes);
}

void MemoryStore::Capture(const std::function<void(ItemList, const Footprint&)>& with) {
  std::lock_guard lock(mutex_);
  errors::Result<std::vector<ramdb::RecordPtr>> records = table_->Select(kColumn);
  CHECK(records.has_value(), "memory store: its own index is missing");
  with(ItemList(std::move(*records)), footprint_);
}

std::shared_ptr<Store> NewMemoryStore(Search search) {
  return std::make_shared<MemoryStore>(search);
}

}  // namespace catalogue::produce

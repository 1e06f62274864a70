// The in-memory Store: a ramdb::Table of its own with one index by id, and
// beside it two ordered indexes (by folded code, by folded name) for the
// sorted orders. Each record keeps the item's facets (search.h) in front of
// its bytes, so a filtered walk reads them in place; everything that leaves
// the store (items, tags, journal changes, snapshots) carries the bytes
// alone. Each operation runs when awaited and completes without suspending
// (no post, no timer), so a caller pays no trip through the executor.
//
// One store lock is held by every change step (insert, remove, replace,
// conditional change, Apply), by Capture and by every sorted or filtered
// page, so the table, the sorted orders and what a sink hears change
// together. Lookups, counts and unfiltered pages in the id order read the
// table under its own lock alone. A batch, a removal and a page each are
// the atomic steps store.h promises. Always available without a sink.
//
// With a ChangeSink attached (a journal), every change step, under the store
// lock, admits itself to the sink, changes the table and the orders and hands
// the sink its changes; after the lock, the step awaits the sink's Durability
// before it answers. Available() then follows the sink's Admit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/produce/order_index.h"
#include "internal/produce/search.h"
#include "internal/produce/store.h"
#include "pkg/ramdb/column.h"
#include "pkg/ramdb/ram.h"
#include "pkg/ramdb/record.h"
#include "pkg/sync/adaptive_mutex.h"

namespace catalogue::produce {

// Every item a store held at one instant, in the store order. Holds the
// items themselves, so it may be read after the store has changed.
class ItemList {
 public:
  explicit ItemList(std::vector<ramdb::RecordPtr> records) : records_(std::move(records)) {}
  std::size_t Size() const { return records_.size(); }
  // The i-th item; views valid as long as the list. REQUIRES: i < Size().
  ItemBatch::Entry operator[](std::size_t i) const;

 private:
  std::vector<ramdb::RecordPtr> records_;
};

// Whether a store keeps what search needs: the sorted orders (by code, by
// name) beside the id index and the folded facets beside each item. Without
// them a store answers unfiltered pages in the id order only, and each
// stored item costs its case folding and two ordered insertions less: for a
// service that has no route to search or sort.
enum class Search { kKept, kNone };

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(Search search = Search::kKept);

  boost::asio::awaitable<BatchOutcome> InsertNew(ItemBatch items) override;
  boost::asio::awaitable<errors::Result<StoredItem>> Find(std::string_view key) override;
  boost::asio::awaitable<errors::Status> Remove(std::string_view key) override;
  boost::asio::awaitable<errors::Result<PutOutcome>> Put(StoredItem item, Expect expect) override;
  boost::asio::awaitable<errors::Status> RemoveIf(std::string_view key, Expect expect) override;
  boost::asio::awaitable<errors::Result<Page>> List(PageRequest request) override;
  boost::asio::awaitable<errors::Result<std::size_t>> Count() override;
  // The item's bytes are visited where the record holds them, outside any
  // lock, while the read keeps the record.
  boost::asio::awaitable<errors::Status> Read(std::string_view key, ItemVisitor& visit) override;
  // An unfiltered page in the id order is visited in one call under the
  // table's lock, where the records hold the bytes; any other page through
  // List.
  boost::asio::awaitable<errors::Result<std::optional<Cursor>>> ReadPage(
      PageRequest request, ItemVisitor& visit) override;
  bool Available() const override;

  // Makes sink hear every later change. A second sink (a journal and a feed)
  // is heard after the first, and a step runs only when both admit it.
  // REQUIRES: called before the store is shared with other threads; sink
  // outlives every later operation.
  void Attach(ChangeSink* sink);

  // Applies a change as it was recorded, without telling a sink: created and
  // updated store bytes under the key (replacing an item stored), deleted
  // removes the key if stored. For rebuilding a store from its journal.
  void Apply(const Change& change);

  // Calls with(items, footprint) under the write lock with every stored item,
  // so no change falls between the list and what with does (a snapshot
  // begun there holds exactly the changes recorded before it). with must not
  // call back into the store.
  void Capture(const std::function<void(ItemList, const Footprint&)>& with);

  // The live data the store holds. REQUIRES: no change runs meanwhile.
  Footprint Size() const { return footprint_; }

 private:
  // A record and its entries in the sorted orders.
  struct Filed {
    ramdb::RecordPtr record;
    OrderIndex::Entry code;
    OrderIndex::Entry name;
  };
  class PageWalk;

  // A record of the item with its facets in front, and its places.
  Filed FiledOf(std::string_view key, std::string_view bytes) const;
  // The same, reading the facets into `facets` (reused from item to item).
  Filed FiledOf(std::string_view key, std::string_view bytes, ItemFacets& facets) const;

  // The sorted orders' and the footprint's part of storing the record that
  // FiledOf(key, bytes) made: every write path that files one record in the
  // table calls it in the same hold of mutex_.
  void FileStored(const Filed& filed, std::string_view key, std::string_view bytes);

  // The sorted orders' and the footprint's part of removing a stored record:
  // every write path that takes a record out of the table calls it in the
  // same hold of mutex_.
  void DropStored(const ramdb::Record& record);

  // Whether the sink, if any, takes a change now: its refusal, else
  // success. Under mutex_.
  errors::Status AdmitNow() const;

  // Takes the stored record of key out of the table, the orders and the
  // footprint, and gives it. Under mutex_. ErrItemNotFound when none is stored.
  errors::Result<ramdb::RecordPtr> RemoveNow(std::string_view key);

  // The work of List, done before it returns.
  errors::Result<Page> ListNow(PageRequest request);
  errors::Result<Page> IdPage(const PageRequest& request);
  errors::Result<std::optional<Cursor>> IdRead(const PageRequest& request, ItemVisitor& visit);
  bool ScanIds(std::optional<std::uint64_t> after, PageWalk& walk);

  std::unique_ptr<ramdb::Database> db_;
  std::shared_ptr<ramdb::Table> table_;
  const ramdb::ColumnName column_;  // shared by every record the store makes
  ChangeSink* sink_ = nullptr;
  std::vector<std::unique_ptr<ChangeSink>> sinks_;  // the pairs Attach made
  // Held by every change step, by Capture and by every sorted or filtered
  // page, so that the table, the sorted orders, the footprint and what the
  // sink hears change and are read together.
  mutable sync::AdaptiveMutex mutex_;
  Footprint footprint_;    // the items' keys and bytes; guarded by mutex_
  const bool searchable_;  // whether the facets, by_code_ and by_name_ are kept
  OrderIndex by_code_;     // the table's records by folded code; guarded by mutex_
  OrderIndex by_name_;     // the table's records by folded name; guarded by mutex_
};

// A new, empty store that lives as long as its last reference.
std::shared_ptr<Store> NewMemoryStore(Search search = Search::kKept);

}  // namespace catalogue::produce

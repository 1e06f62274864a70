// The in-memory Store: a ramdb::Table of its own with one index, behind the
// table's one lock. Each operation runs when awaited and completes without
// suspending (no post, no timer), so a caller pays no trip through the
// executor. A batch, a removal and a page each take the lock once, which
// makes them the atomic steps store.h promises. Always available.
//
// With a ChangeSink attached (a journal), every change step also takes the
// store's write lock, admits itself to the sink, changes the table and hands
// the sink its changes before the lock is released; after it, the step
// awaits the sink's Durability before it answers. Available() then follows
// the sink's Admit. Reads never take the write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/produce/store.h"
#include "pkg/ramdb/column.h"
#include "pkg/ramdb/ram.h"
#include "pkg/ramdb/record.h"

namespace produce {

// Every item a store held at one instant, in the store order. Holds the
// items themselves, so it may be read after the store has changed.
class ItemList {
 public:
  explicit ItemList(std::vector<ramdb::RecordPtr> records) : records_(std::move(records)) {}
  std::size_t Size() const { return records_.size(); }
  // The i-th item; views valid as long as the list. REQUIRES: i < Size().
  ItemBatch::Entry operator[](std::size_t i) const {
    return {records_[i]->Key(), records_[i]->Value()};
  }

 private:
  std::vector<ramdb::RecordPtr> records_;
};

class MemoryStore final : public Store {
 public:
  MemoryStore();

  boost::asio::awaitable<BatchOutcome> InsertNew(ItemBatch items) override;
  boost::asio::awaitable<errors::Result<StoredItem>> Find(std::string_view key) override;
  boost::asio::awaitable<errors::Status> Remove(std::string_view key) override;
  boost::asio::awaitable<errors::Result<PutOutcome>> Put(StoredItem item, Expect expect) override;
  boost::asio::awaitable<errors::Status> RemoveIf(std::string_view key, Expect expect) override;
  boost::asio::awaitable<errors::Result<Page>> List(PageRequest request) override;
  boost::asio::awaitable<errors::Result<std::size_t>> Count() override;
  bool Available() const override;

  // Makes sink hear every later change. REQUIRES: called before the store is
  // shared with other threads; sink outlives every later operation.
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
  // Tracks the footprint of an item about to be removed. Under the write lock.
  void Forget(std::string_view key);

  std::unique_ptr<ramdb::Database> db_;
  std::shared_ptr<ramdb::Table> table_;
  const ramdb::ColumnName column_;  // shared by every record the store makes
  ChangeSink* sink_ = nullptr;
  mutable std::mutex write_mu_;  // held by change steps while a sink is attached
  Footprint footprint_;          // kept while a sink is attached or by Apply; guarded by write_mu_
};

// A new, empty store that lives as long as its last reference.
std::shared_ptr<Store> NewMemoryStore();

}  // namespace produce

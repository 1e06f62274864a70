// Index: one named index of a table, an ordered container of the records
// filed under its column, ascending by id (the order of Record::Less).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/ramdb/btree.h"
#include "pkg/ramdb/record.h"

namespace ramdb {

class Table;

class Index {
 public:
  Index(std::string column, const Table& table) : column_(std::move(column)), table_(table) {}
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const std::string& Column() const { return column_; }
  const Table& Owner() const { return table_; }
  std::size_t Size() const { return tree_.Size(); }

  // The stored record with the probe's id, or null.
  RecordPtr Find(const Record& probe) const {
    const Entry* found = tree_.Find(Entry{probe.id(), nullptr});
    return found == nullptr ? nullptr : found->record;
  }

  // Files `r`, replacing a stored record with the same id.
  void Insert(RecordPtr r) {
    std::uint64_t id = r->id();
    tree_.Insert(Entry{id, std::move(r)});
  }

  // Takes out the stored record with the probe's id and returns it, or null.
  RecordPtr Remove(const Record& probe) {
    std::optional<Entry> removed = tree_.Remove(Entry{probe.id(), nullptr});
    return removed ? std::move(removed->record) : nullptr;
  }

  // Calls `visit(const RecordPtr&)` in ascending order of id until it answers
  // false.
  template <class Visitor>
  void Ascend(Visitor&& visit) const {
    tree_.Ascend([&](const Entry& e) { return visit(e.record); });
  }

 private:
  // A filed record with its id beside it, so that a search compares ids held
  // in the tree's nodes instead of following each record's pointer.
  struct Entry {
    std::uint64_t id = 0;
    RecordPtr record;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct ById {
    bool operator()(const Entry& a, const Entry& b) const { return a.id < b.id; }
  };

  BTree<Entry, ById> tree_;
  std::string column_;
  const Table& table_;
};

}  // namespace ramdb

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
    const RecordPtr* found = tree_.Find(probe.id());
    return found == nullptr ? nullptr : *found;
  }

  // Files `r` unless a record with its id is stored; answers whether it did.
  bool InsertNew(RecordPtr r) {
    std::uint64_t id = r->id();
    return tree_.InsertNew(id, std::move(r));
  }

  // Takes out the stored record with the probe's id and returns it, or null.
  RecordPtr Remove(const Record& probe) {
    std::optional<RecordPtr> removed = tree_.Remove(probe.id());
    return removed ? std::move(*removed) : nullptr;
  }

  // Calls `visit(const RecordPtr&)` in ascending order of id until it answers
  // false.
  template <class Visitor>
  void Ascend(Visitor&& visit) const {
    tree_.Ascend([&](std::uint64_t, const RecordPtr& r) { return visit(r); });
  }

 private:
  // Records by id, compared as unsigned numbers; the ids sit in the tree's
  // nodes, so a search never follows a record's pointer.
  BTree<std::uint64_t, RecordPtr> tree_;
  std::string column_;
  const Table& table_;
};

}  // namespace ramdb

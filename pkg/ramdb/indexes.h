// Index: one named index of a table, an ordered container of the records
// filed under its column, ascending by id (the order of Record::Less).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "pkg/ramdb/btree.h"
#include "pkg/ramdb/record.h"

namespace catalogue::ramdb {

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
    const RecordPtr* found = tree_.Find(probe.Id());
    return found == nullptr ? nullptr : *found;
  }

  // Files `r` unless a record with its id is stored; answers whether it did.
  bool InsertNew(RecordPtr r) {
    std::uint64_t id = r->Id();
    return tree_.InsertNew(id, std::move(r));
  }

  // Files `r` in place of the stored record with its id, or anew; returns the
  // record it replaced, or null.
  RecordPtr Put(RecordPtr r) {
    const std::uint64_t id = r->Id();
    std::optional<RecordPtr> replaced = tree_.Insert(id, std::move(r));
    return replaced ? std::move(*replaced) : nullptr;
  }

  // Files the records in order until one has the id of a stored record (or of
  // one filed before it in `records`); answers how many it filed. The filed
  // records are moved from.
  std::size_t InsertNewAll(std::span<RecordPtr> records) {
    using Tree = BTree<std::uint64_t, RecordPtr>;
    std::array<std::uint64_t, Tree::kWarmGroup> ids;
    for (std::size_t at = 0; at < records.size(); at += Tree::kWarmGroup) {
      std::span<RecordPtr> group =
          records.subspan(at, std::min(Tree::kWarmGroup, records.size() - at));
      for (std::size_t i = 0; i < group.size(); ++i) ids[i] = group[i]->Id();
      std::size_t filed = tree_.InsertNewAll(std::span(ids).first(group.size()), group);
      if (filed < group.size()) return at + filed;
    }
    return records.size();
  }

  // Takes out the stored record with the probe's id and returns it, or null.
  RecordPtr Remove(const Record& probe) {
    std::optional<RecordPtr> removed = tree_.Remove(probe.Id());
    return removed ? std::move(*removed) : nullptr;
  }

  // Calls `visit(const RecordPtr&)` in ascending order of id until it answers
  // false; from the smallest id, or from the first id above `after`.
  template <class Visitor>
  void Ascend(std::optional<std::uint64_t> after, Visitor&& visit) const {
    auto each = [&](std::uint64_t, const RecordPtr& r) { return visit(r); };
    if (after) {
      tree_.AscendAfter(*after, each);
    } else {
      tree_.Ascend(each);
    }
  }

 private:
  // Records by id, compared as unsigned numbers; the ids sit in the tree's
  // nodes, so a search never follows a record's pointer.
  BTree<std::uint64_t, RecordPtr> tree_;
  std::string column_;
  const Table& table_;
};

}  // namespace catalogue::ramdb

// Index: one named index of a table, an ordered container of the records
// filed under its column, ascending by id (the order of Record::Less).
//
// The tree's nodes hold each record's id and its address in six bytes (a
// PackedRecord), and the index holds one reference count of every record it
// files, taken over when the record is filed and given back when it leaves or
// the index goes. So a leaf of nine ids and records takes two cache lines,
// and entries move between slots as plain bytes, with no count touched.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "pkg/check/check.h"
#include "pkg/ramdb/btree.h"
#include "pkg/ramdb/record.h"

namespace catalogue::ramdb {

class Table;

// A record's address in six bytes, or none. Linux gives user space addresses
// below 2^47 on x86-64 and 2^48 on AArch64 (unless a program maps above on
// purpose, which this one does not); packing checks that the top 16 bits are
// clear.
class PackedRecord {
 public:
  PackedRecord() = default;
  explicit PackedRecord(const Record* r) {
    const auto address = reinterpret_cast<std::uintptr_t>(r);
    CHECK(address >> 48 == 0, "a record address above 48 bits");
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      bytes_[i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
  }

  const Record* get() const {
    std::uintptr_t address = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      address |= std::uintptr_t{bytes_[i]} << (8 * i);
    }
    return reinterpret_cast<const Record*>(address);
  }

  friend bool operator==(const PackedRecord&, const PackedRecord&) = default;

 private:
  // Left uninitialised by default construction, so a batch's array of them
  // costs no clearing; PackedRecord{} (value-initialised) is none.
  std::array<std::uint8_t, 6> bytes_;
};

class Index {
 public:
  using Tree = BTree<std::uint64_t, PackedRecord>;

  Index(std::string column, const Table& table) : column_(std::move(column)), table_(table) {}
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  // Gives back the count of every record still filed.
  ~Index() {
    tree_.Ascend([](std::uint64_t, const PackedRecord& r) {
      RecordPtr::Adopt(r.get()).reset();
      return true;
    });
  }

  const std::string& Column() const { return column_; }
  const Table& Owner() const { return table_; }
  std::size_t Size() const { return tree_.Size(); }

  // The stored record with the probe's id, or null.
  RecordPtr Find(const Record& probe) const {
    const PackedRecord* found = tree_.Find(probe.Id());
    return found == nullptr ? nullptr : Share(found->get());
  }

  // Files `r` unless a record with its id is stored; answers whether it did.
  // A filed `r` is moved from.
  bool InsertNew(RecordPtr& r) {
    if (!tree_.InsertNew(r->Id(), PackedRecord(r.get()))) return false;
    (void)r.Release();  // the tree holds its count now
    return true;
  }

  // Files `r` in place of the stored record with its id, or anew; returns the
  // record it replaced, or null.
  RecordPtr Put(RecordPtr r) {
    std::optional<PackedRecord> replaced = tree_.Insert(r->Id(), PackedRecord(r.get()));
    (void)r.Release();
    return replaced ? RecordPtr::Adopt(replaced->get()) : nullptr;
  }

  // Files the records in order until one has the id of a stored record (or of
  // one filed before it in `records`); answers how many it filed. The filed
  // records are moved from.
  std::size_t InsertNewAll(std::span<RecordPtr> records) {
    std::array<std::uint64_t, Tree::kWarmGroup> ids;
    std::array<PackedRecord, Tree::kWarmGroup> packed;
    for (std::size_t at = 0; at < records.size(); at += Tree::kWarmGroup) {
      std::span<RecordPtr> group =
          records.subspan(at, std::min(Tree::kWarmGroup, records.size() - at));
      for (std::size_t i = 0; i < group.size(); ++i) {
        ids[i] = group[i]->Id();
        packed[i] = PackedRecord(group[i].get());
      }
      std::size_t filed = tree_.InsertNewAll(std::span(ids).first(group.size()),
                                             std::span(packed).first(group.size()));
      for (std::size_t i = 0; i < filed; ++i) (void)group[i].Release();
      if (filed < group.size()) return at + filed;
    }
    return records.size();
  }

  // Takes out the stored record with the probe's id and returns it, or null.
  RecordPtr Remove(const Record& probe) {
    std::optional<PackedRecord> removed = tree_.Remove(probe.Id());
    return removed ? RecordPtr::Adopt(removed->get()) : nullptr;
  }

  // Calls `visit(const RecordPtr&)` in ascending order of id until it answers
  // false; from the smallest id, or from the first id above `after`. The
  // reference it is given is good for the call; a visitor that keeps the
  // record copies it.
  template <class Visitor>
  void Ascend(std::optional<std::uint64_t> after, Visitor&& visit) const {
    auto each = [&](std::uint64_t, const PackedRecord& r) {
      const Lent lent(r.get());
      return visit(lent.ref);
    };
    if (after) {
      tree_.AscendAfter(*after, each);
    } else {
      tree_.Ascend(each);
    }
  }

 private:
  // A reference made over the tree's own count, for the length of one call:
  // it takes no count and gives none back.
  struct Lent {
    explicit Lent(const Record* r) : ref(RecordPtr::Adopt(r)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { (void)ref.Release(); }
    RecordPtr ref;
  };

  // A new reference to a filed record.
  static RecordPtr Share(const Record* r) {
    const Lent lent(r);
    return lent.ref;
  }

  // Records by id, compared as unsigned numbers; the ids sit in the tree's
  // nodes, so a search never follows a record's pointer.
  Tree tree_;
  std::string column_;
  const Table& table_;
};

}  // namespace catalogue::ramdb

// OrderIndex: the records of a memory store in one sorted order, ascending by
// the OrderPosition (store.h) of each record's folded text (its code or its
// name) and id, as a Cursor names them.
//
// Entries are fixed-size keys in a B-tree (pkg/ramdb/btree.h): the first 24
// bytes of the folded text (zero-padded), the record's id and the record,
// with a few flags in the spare bits of its address. Two entries whose texts
// differ in their first 24 bytes, or that both fit in 24 bytes, compare from
// their keys alone; only longer texts with one 24-byte start (and texts that
// hold a NUL, which the padding cannot tell apart) compare whole, read from
// the records, without building the position texts. So an entry costs 40
// bytes in a tree node and no allocation of its own, and most comparisons
// read no record (24 bytes hold most names whole, and the start of names
// that share a long prefix such as "organic").
//
// The index holds plain pointers to records: a record must stay alive while
// it is filed (the memory store's table holds it), and be removed before it
// is released.
//
// Thread safety: none; the caller serialises every call, reads included (the
// memory store holds its lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/ramdb/btree.h"
#include "pkg/ramdb/record.h"

namespace catalogue::produce {

class OrderIndex {
 public:
  // The folded text a record sorts by: a view into the record itself.
  using TextOf = std::string_view (*)(const ramdb::Record&);

  // A record's place in the order, as the index files it. Made by EntryOf,
  // which may be called outside the caller's lock.
  struct Entry {
    std::uint64_t head[3] = {0, 0, 0};  // the folded text's first 24 bytes, big-endian, zero-padded
    std::uint64_t id = 0;               // the record's
    // The record's address (for a probe, its position text's, a std::string)
    // with kProbe, kHasNul and kLong in its low bits, which alignment frees.
    std::uintptr_t source = 0;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  explicit OrderIndex(TextOf text) : text_(text), tree_(Less{text}) {}

  std::size_t Size() const { return tree_.Size(); }

  // The entry of a record, to file. Reads the record's text; files nothing.
  Entry EntryOf(const ramdb::Record& record) const;

  // Files entries. REQUIRES: no record with the id of one is filed.
  void Insert(const Entry& entry);
  void InsertAll(std::span<const Entry> entries);

  // Takes a filed record out. REQUIRES: it is filed.
  void Remove(const ramdb::Record& record);

  // The OrderPosition of a record in this order (what a cursor holds).
  std::string PositionOf(const ramdb::Record& record) const;

  // Calls visit(const ramdb::Record&) on the records in order, from the first
  // one whose position is above `after` (from the first of all when null),
  // until it answers false. REQUIRES: after, when given, has the shape of an
  // OrderPosition (at least 17 bytes, the 17th from the end a NUL).
  template <class Visitor>
  void AscendAfter(const std::string* after, Visitor&& visit) const {
    auto each = [&](const Entry& entry, const Filed&) { return visit(*RecordOf(entry)); };
    if (after == nullptr) {
      tree_.Ascend(each);
    } else {
      tree_.AscendAfter(ProbeOf(*after), each);
    }
  }

 private:
  // The tree's values: everything an entry needs is in its key.
  struct Filed {
    friend bool operator==(const Filed&, const Filed&) = default;
  };

  static constexpr std::size_t kHeadBytes = sizeof(Entry::head);
  static constexpr std::uintptr_t kProbe = 1;   // source is a position text
  static constexpr std::uintptr_t kHasNul = 2;  // the folded text holds a NUL byte
  static constexpr std::uintptr_t kLong = 4;    // the folded text is over kHeadBytes
  static constexpr std::uintptr_t kFlags = kProbe | kHasNul | kLong;

  // Position order of entries: from the keys when they tell, else from the
  // whole positions. Without a probe or a NUL, the zero-padded heads order as
  // the positions do: where they first differ, each holds a text byte or, at
  // its text's end, a zero where the position has its NUL. Equal heads of
  // texts that both fit are equal texts, which the ids order.
  struct Less {
    TextOf text;
    bool operator()(const Entry& a, const Entry& b) const {
      if (((a.source | b.source) & (kProbe | kHasNul)) == 0) {
        if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
        if (a.head[2] != b.head[2]) return a.head[2] < b.head[2];
        if (((a.source | b.source) & kLong) == 0) return a.id < b.id;
        if (a.source == b.source) return false;
      }
      return WholeLess(a, b);
    }
    // The byte order of the two entries' position texts.
    bool WholeLess(const Entry& a, const Entry& b) const;
  };

  static const ramdb::Record* RecordOf(const Entry& entry) {
    return reinterpret_cast<const ramdb::Record*>(entry.source & ~kFlags);
  }

  // An entry that stands for a position text, to search the tree with.
  static Entry ProbeOf(const std::string& position);

  TextOf text_;
  ramdb::BTree<Entry, Filed, Less> tree_;
};

}  // namespace catalogue::produce

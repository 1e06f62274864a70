// Table: a set of named indexes behind one lock. The record operations and
// the index operations take the table's lock and hold it until they return,
// so each sees and makes whole changes: the reading ones (Get, SelectPage,
// Count, Scan, HasIndex) share it with each other, the changing ones hold
// it alone.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/check/check.h"
#include "pkg/errors/errors.h"
#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/indexes.h"
#include "pkg/ramdb/record.h"
#include "pkg/sync/shared_mutex.h"

namespace catalogue::ramdb {

// How a batch insertion ended: the records stored, a prefix of the batch, and
// the error of the first refused record (success when all were stored).
struct BatchOutcome {
  std::size_t stored = 0;
  errors::Status status;
};

class Table {
 public:
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Adds an empty index under `column`. Fails with ErrInvalidIndex for an
  // empty name, then with ErrIndexExists when the column has one already.
  errors::Status CreateIndex(std::string column);

  // Whether the table has an index named exactly `column`.
  bool HasIndex(std::string_view column);

  // Files `r` in the index named by its key column. Fails with ErrNoTable,
  // ErrNoIndex, then ErrRecordExists when a record with its id is stored.
  errors::Status Insert(RecordPtr r);

  // Files the records in order under one hold of the lock and stops at the
  // first refused one, with the error Insert would give it (ErrNoTable,
  // ErrNoIndex, then ErrRecordExists, which a record whose id came earlier in
  // the batch gets too). The outcome and the stored records are those of
  // Insert called on each in turn until the first failure; an empty batch
  // succeeds. The stored records are moved from; the others are left alone.
  BatchOutcome InsertBatch(std::span<RecordPtr> records);

  // The stored record whose id is KeyHash(key) in the index `column`. Fails
  // with ErrNoTable, ErrNoIndex, then ErrNoRecord.
  errors::Result<RecordPtr> Get(std::string_view column, std::string_view key);

  // Every record of the index `column`, ascending by id, in a list of the
  // caller's own. Fails with ErrNoTable, then ErrNoIndex.
  errors::Result<std::vector<RecordPtr>> Select(std::string_view column);

  // At most `limit` records of the index `column`, ascending by id: those
  // with an id above `after`, or from the smallest when `after` is empty.
  // Takes time in proportion to the page, not the index. Fails with
  // ErrNoTable, then ErrNoIndex.
  errors::Result<std::vector<RecordPtr>> SelectPage(std::string_view column,
                                                    std::optional<std::uint64_t> after,
                                                    std::size_t limit);

  // Calls `visit(const RecordPtr&)` on the records of the index `column`,
  // ascending by id from the first id above `after` (or the smallest), until
  // it answers false or the index ends, all under one hold of the lock: the
  // visitor sees one instant of the table and must not call the table.
  // Fails with ErrNoTable, then ErrNoIndex.
  template <class Visitor>
  errors::Status Scan(std::string_view column, std::optional<std::uint64_t> after,
                      Visitor&& visit) {
    if (!exists_) return errors::Fail(ErrNoTable);
    std::shared_lock lock(mutex_);
    Index* index = FindIndex(column);
    if (index == nullptr) return errors::Fail(ErrNoIndex);
    index->Ascend(after, visit);
    return {};
  }

  // Scan, and then `done()` under the same hold of the lock: the records the
  // visitor saw are all still stored, and alive, while done runs. done must
  // not call the table either.
  template <class Visitor, class Done>
  errors::Status Scan(std::string_view column, std::optional<std::uint64_t> after, Visitor&& visit,
                      Done&& done) {
    if (!exists_) return errors::Fail(ErrNoTable);
    std::shared_lock lock(mutex_);
    Index* index = FindIndex(column);
    if (index == nullptr) return errors::Fail(ErrNoIndex);
    index->Ascend(after, visit);
    done();
    return {};
  }

  // How many records the index `column` holds. Fails with ErrNoTable, then
  // ErrNoIndex.
  errors::Result<std::size_t> Count(std::string_view column);

  // Removes the stored record with r's id from the index named by r's key
  // column; r's texts need not match. Fails with ErrNoTable, ErrNoIndex, then
  // ErrNoRecord.
  errors::Status Delete(const RecordPtr& r);

  // Conditional changes: the test and the change are one hold of the lock, so
  // no other operation of the table comes between them. `allow` is called
  // once, under the lock, with the stored record of r's id in the index of
  // r's key column (null when there is none) and answers whether the change
  // may go ahead; it must not call the table. When it answers false nothing
  // changes and the call fails with ErrConditionFailed.

  // Files r in place of the stored record with its id, or anew when there is
  // none. Returns the record replaced, or null when r was filed anew. Fails
  // with ErrNoTable, ErrNoIndex, then ErrConditionFailed.
  template <class Allow>
  requires std::predicate<Allow&, const Record*> errors::Result<RecordPtr> ReplaceIf(RecordPtr r,
                                                                                     Allow&& allow);

  // Removes the stored record with r's id (r's texts need not match) and
  // returns it. Fails with ErrNoTable, ErrNoIndex, ErrNoRecord (without
  // calling allow), then ErrConditionFailed.
  template <class Allow>
  requires std::predicate<Allow&, const Record*> errors::Result<RecordPtr> DeleteIf(
      const RecordPtr& r, Allow&& allow);

 private:
  friend class Database;

  // `exists` is false only for a detached table, which the database never
  // holds.
  explicit Table(bool exists) : exists_(exists) {}

  // The index named `column`, or null. The caller holds mutex_.
  Index* FindIndex(std::string_view column);

  // Whether two records name one key column: the same shared name, or equal
  // texts.
  static bool SameColumn(const Record& a, const Record& b) {
    return a.Column().SameAs(b.Column()) || a.KeyColumn() == b.KeyColumn();
  }

  // The record of the id `id` (KeyHash of its key) in `index`. The caller
  // holds mutex_.
  static errors::Result<RecordPtr> IdLookup(std::uint64_t id, const Index& index);

  const bool exists_;
  sync::SharedMutex mutex_;
  std::map<std::string, Index, std::less<>> indexes_;
};

template <class Allow>
requires std::predicate<Allow&, const Record*> errors::Result<RecordPtr> Table::ReplaceIf(
    RecordPtr r, Allow&& allow) {
  CHECK(r != nullptr, "replace with a null record");
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = FindIndex(r->KeyColumn());
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  const RecordPtr stored = index->Find(*r);
  if (!allow(stored.get())) return errors::Fail(ErrConditionFailed);
  return index->Put(std::move(r));
}

template <class Allow>
requires std::predicate<Allow&, const Record*> errors::Result<RecordPtr> Table::DeleteIf(
    const RecordPtr& r, Allow&& allow) {
  CHECK(r != nullptr, "delete of a null record");
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = FindIndex(r->KeyColumn());
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  const RecordPtr stored = index->Find(*r);
  if (stored == nullptr) return errors::Fail(ErrNoRecord);
  if (!allow(stored.get())) return errors::Fail(ErrConditionFailed);
  return index->Remove(*r);
}

}  // namespace catalogue::ramdb

// The table's operations. The record operations read exists_ without the lock
// (it never changes), then hold the table's mutex from their index test to
// their return. The lock is not re-entrant: inside the hold the index test
// goes straight to FindIndex, never through HasIndex.
#include "pkg/ramdb/tables.h"

#include <algorithm>
#include <utility>

#include "pkg/check/check.h"
#include "pkg/ramdb/errors.h"

namespace catalogue::ramdb {

errors::Status Table::CreateIndex(std::string column) {
  if (column.empty()) return errors::Fail(ErrInvalidIndex);
  std::lock_guard lock(mutex_);
  if (indexes_.contains(column)) return errors::Fail(ErrIndexExists);
  std::string key = column;
  indexes_.try_emplace(std::move(key), std::move(column), *this);
  return {};
}

bool Table::HasIndex(std::string_view column) {
  std::shared_lock lock(mutex_);
  return FindIndex(column) != nullptr;
}

Index* Table::FindIndex(std::string_view column) {
  auto it = indexes_.find(column);
  return it == indexes_.end() ? nullptr : &it->second;
}

errors::Status Table::Insert(RecordPtr r) {
  CHECK(r != nullptr, "insert of a null record");
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = FindIndex(r->KeyColumn());
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  if (!index->InsertNew(r)) return errors::Fail(ErrRecordExists);
  return {};
}

// Consecutive records of one key column go to their index as one run, so the
// index is looked up once per run and the run's paths are walked together.
BatchOutcome Table::InsertBatch(std::span<RecordPtr> records) {
  for (const RecordPtr& r : records) CHECK(r != nullptr, "insert of a null record");
  if (records.empty()) return {};
  if (!exists_) return {0, errors::Fail(ErrNoTable)};
  std::lock_guard lock(mutex_);
  std::size_t stored = 0;
  while (stored < records.size()) {
    const RecordPtr& first = records[stored];
    std::size_t end = stored + 1;
    while (end < records.size() && SameColumn(*records[end], *first)) ++end;
    Index* index = FindIndex(first->KeyColumn());
    if (index == nullptr) return {stored, errors::Fail(ErrNoIndex)};
    std::size_t filed = index->InsertNewAll(records.subspan(stored, end - stored));
    stored += filed;
    if (stored < end) return {stored, errors::Fail(ErrRecordExists)};
  }
  return {stored, {}};
}

errors::Result<RecordPtr> Table::Get(std::string_view column, std::string_view key) {
  if (!exists_) return errors::Fail(ErrNoTable);
  // The key is hashed before the lock is taken: the hold is the lookup alone.
  const std::uint64_t id = KeyHash(key);
  std::shared_lock lock(mutex_);
  Index* index = FindIndex(column);
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  return IdLookup(id, *index);
}

errors::Result<RecordPtr> Table::IdLookup(std::uint64_t id, const Index& index) {
  Record probe(id);
  RecordPtr found = index.Find(probe);
  if (found == nullptr) return errors::Fail(ErrNoRecord);
  return found;
}

errors::Result<std::vector<RecordPtr>> Table::Select(std::string_view column) {
  return SelectPage(column, std::nullopt, static_cast<std::size_t>(-1));
}

errors::Result<std::vector<RecordPtr>> Table::SelectPage(std::string_view column,
                                                         std::optional<std::uint64_t> after,
                                                         std::size_t limit) {
  if (!exists_) return errors::Fail(ErrNoTable);
  std::shared_lock lock(mutex_);
  Index* index = FindIndex(column);
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  std::vector<RecordPtr> records;
  if (limit == 0) return records;
  records.reserve(std::min(limit, index->Size()));
  index->Ascend(after, [&](const RecordPtr& r) {
    records.push_back(r);
    return records.size() < limit;
  });
  return records;
}

errors::Result<std::size_t> Table::Count(std::string_view column) {
  if (!exists_) return errors::Fail(ErrNoTable);
  std::shared_lock lock(mutex_);
  Index* index = FindIndex(column);
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  return index->Size();
}

errors::Status Table::Delete(const RecordPtr& r) {
  CHECK(r != nullptr, "delete of a null record");
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = FindIndex(r->KeyColumn());
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  if (index->Remove(*r) == nullptr) return errors::Fail(ErrNoRecord);
  return {};
}

}  // namespace catalogue::ramdb

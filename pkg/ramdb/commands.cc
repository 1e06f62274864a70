// The table's record operations. Each reads exists_ without the lock (it never
// changes), then holds the table's mutex from its index test to its return.
// The lock is not re-entrant: inside the hold the index test goes straight to
// findIndex, never through HasIndex.
#include <stdexcept>
#include <utility>

#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/tables.h"

namespace ramdb {
namespace {

// A missing record argument is a caller's programming error.
void requireRecord(const RecordPtr& r) {
  if (r == nullptr) throw std::invalid_argument("ramdb: null record");
}

}  // namespace

errors::Status Table::Insert(RecordPtr r) {
  requireRecord(r);
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = findIndex(r->keyColumn());
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  if (!index->InsertNew(std::move(r))) return errors::Fail(ErrRecordExists);
  return {};
}

errors::Result<RecordPtr> Table::Get(std::string_view column, std::string_view key) {
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = findIndex(column);
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  return keyLookup(key, *index);
}

errors::Result<RecordPtr> Table::keyLookup(std::string_view key, const Index& index) {
  Record probe(keyHash(key));
  RecordPtr found = index.Find(probe);
  if (found == nullptr) return errors::Fail(ErrNoRecord);
  return found;
}

errors::Result<std::vector<RecordPtr>> Table::Select(std::string_view column) {
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = findIndex(column);
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  std::vector<RecordPtr> records;
  records.reserve(index->Size());
  index->Ascend([&](const RecordPtr& r) {
    records.push_back(r);
    return true;
  });
  return records;
}

errors::Status Table::Delete(const RecordPtr& r) {
  requireRecord(r);
  if (!exists_) return errors::Fail(ErrNoTable);
  std::lock_guard lock(mutex_);
  Index* index = findIndex(r->keyColumn());
  if (index == nullptr) return errors::Fail(ErrNoIndex);
  if (index->Remove(*r) == nullptr) return errors::Fail(ErrNoRecord);
  return {};
}

}  // namespace ramdb

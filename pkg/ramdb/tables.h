// Table: a set of named indexes behind one lock. The four record operations
// (Insert, Get, Select, Delete) and the index operations take the table's
// mutex and hold it until they return, so each sees and makes whole changes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/ramdb/indexes.h"
#include "pkg/ramdb/record.h"

namespace ramdb {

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

  // The stored record whose id is keyHash(key) in the index `column`. Fails
  // with ErrNoTable, ErrNoIndex, then ErrNoRecord.
  errors::Result<RecordPtr> Get(std::string_view column, std::string_view key);

  // Every record of the index `column`, ascending by id, in a list of the
  // caller's own. Fails with ErrNoTable, then ErrNoIndex.
  errors::Result<std::vector<RecordPtr>> Select(std::string_view column);

  // Removes the stored record with r's id from the index named by r's key
  // column; r's texts need not match. Fails with ErrNoTable, ErrNoIndex, then
  // ErrNoRecord.
  errors::Status Delete(const RecordPtr& r);

 private:
  friend class Database;

  // `exists` is false only for a detached table, which the database never
  // holds.
  explicit Table(bool exists) : exists_(exists) {}

  // The index named `column`, or null. The caller holds mutex_.
  Index* findIndex(std::string_view column);

  // The record of `key` in `index`. The caller holds mutex_.
  static errors::Result<RecordPtr> keyLookup(std::string_view key, const Index& index);

  const bool exists_;
  std::mutex mutex_;
  std::map<std::string, Index, std::less<>> indexes_;
};

}  // namespace ramdb

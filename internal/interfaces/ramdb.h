// RamDB: what the produce catalogue needs of a database table. The table of
// pkg/ramdb provides these operations with these semantics and errors; the
// catalogue's assembly adapts it, so the table itself knows nothing of this
// interface.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/ramdb/record.h"

namespace interfaces {

// Implementations must be safe for concurrent calls.
class RamDB {
 public:
  virtual ~RamDB() = default;

  // Removes the record whose id is r's from the index named by r's key
  // column; ramdb::ErrNoRecord when there is none.
  virtual errors::Status Delete(const ramdb::RecordPtr& r) = 0;

  // The record of the index `column` whose id is that of `key`;
  // ramdb::ErrNoRecord when there is none.
  virtual errors::Result<ramdb::RecordPtr> Get(std::string_view column, std::string_view key) = 0;

  // Adds r to the index named by its key column; ramdb::ErrRecordExists when
  // a record with the same id is there.
  virtual errors::Status Insert(ramdb::RecordPtr r) = 0;

  // Every record of the index `column`, in ascending order of id.
  virtual errors::Result<std::vector<ramdb::RecordPtr>> Select(std::string_view column) = 0;
};

// A RamDB that forwards to a table type offering the four operations with
// these signatures (ramdb::Table), which thus needs no knowledge of RamDB.
template <class Table>
class TableRamDB final : public RamDB {
 public:
  explicit TableRamDB(std::shared_ptr<Table> table) : table_(std::move(table)) {}

  errors::Status Delete(const ramdb::RecordPtr& r) override { return table_->Delete(r); }
  errors::Result<ramdb::RecordPtr> Get(std::string_view column, std::string_view key) override {
    return table_->Get(column, key);
  }
  errors::Status Insert(ramdb::RecordPtr r) override { return table_->Insert(std::move(r)); }
  errors::Result<std::vector<ramdb::RecordPtr>> Select(std::string_view column) override {
    return table_->Select(column);
  }

 private:
  std::shared_ptr<Table> table_;
};

template <class Table>
std::shared_ptr<RamDB> NewTableRamDB(std::shared_ptr<Table> table) {
  return std::make_shared<TableRamDB<Table>>(std::move(table));
}

}  // namespace interfaces

/*
 * Enters a table under its name once its indexes are made, and answers an unknown name with a new
 * detached table that is not entered.
 */
#include "pkg/ramdb/ram.h"

#include <utility>

#include "pkg/ramdb/errors.h"

namespace catalogue::ramdb {

std::unique_ptr<Database> NewDatabase() { return std::make_unique<Database>(); }

errors::Status Database::CreateTable(std::string tablename,
                                     const std::vector<std::string>& indexOnColumns) {
  if (tables_.contains(tablename)) return errors::Fail(ErrTableExists);
  std::shared_ptr<Table> table(new Table(true));
  for (const std::string& column : indexOnColumns) {
    // The table is still local, so returning here drops it and leaves the name free.
    if (errors::Status made = table->CreateIndex(column); !made) return made;
  }
  tables_.emplace(std::move(tablename), std::move(table));
  return {};
}

std::shared_ptr<Table> Database::From(std::string_view tablename) {
  auto it = tables_.find(tablename);
  if (it != tables_.end()) return it->second;
  return std::shared_ptr<Table>(new Table(false));
}

}  // namespace catalogue::ramdb

// Database: the named tables of the in-memory database. Creating tables and
// handing them out belongs to start-up: these calls take no lock and must not
// run concurrently with each other or with use of the tables.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/ramdb/tables.h"

namespace catalogue::ramdb {

class Database {
 public:
  // Enters a new table with an index on each of `indexOnColumns`, made in
  // list order. Fails with ErrTableExists, or with the first index error, and
  // then enters nothing.
  errors::Status CreateTable(std::string tablename, const std::vector<std::string>& indexOnColumns);

  // The table named exactly `tablename`; for a name the database does not
  // hold, a new detached table on which every record operation answers
  // ErrNoTable. Never null.
  std::shared_ptr<Table> From(std::string_view tablename);

 private:
  std::map<std::string, std::shared_ptr<Table>, std::less<>> tables_;
};

std::unique_ptr<Database> NewDatabase();

}  // namespace catalogue::ramdb

// Catalogue assembly at start: the database, its "produce" table with the
// "produce_code" index, and the produce service over that table.
#pragma once

#include <memory>

#include "internal/produce/produce.h"
#include "pkg/errors/errors.h"
#include "pkg/ramdb/ram.h"

namespace api {

// The database owns the table the service works on; keep both for the life of
// the process.
struct Catalogue {
  std::unique_ptr<ramdb::Database> db;
  std::shared_ptr<produce::Service> service;
};

// Assembles the catalogue in a new database. A table error is returned
// unchanged.
errors::Result<Catalogue> AssembleCatalogue();

// The same in the database given, which must not hold a "produce" table yet
// (ramdb::ErrTableExists otherwise).
errors::Result<Catalogue> AssembleCatalogue(std::unique_ptr<ramdb::Database> db);

}  // namespace api

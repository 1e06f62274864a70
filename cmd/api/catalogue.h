// Catalogue assembly at start: the database, its "produce" table with the
// "produce_code" index, and the produce service over that table; or the
// service over the "produce" table kept in Redis.
#pragma once

#include <memory>

#include "internal/produce/produce.h"
#include "pkg/errors/errors.h"
#include "pkg/ramdb/ram.h"
#include "pkg/redis/pool.h"

namespace api {

// The database owns the table the service works on; keep both for the life of
// the process.
struct Catalogue {
  std::unique_ptr<ramdb::Database> db;  // none when the table is in Redis
  std::shared_ptr<produce::Service> service;
};

// Assembles the catalogue in a new database. A table error is returned
// unchanged.
errors::Result<Catalogue> AssembleCatalogue();

// The same in the database given, which must not hold a "produce" table yet
// (ramdb::ErrTableExists otherwise).
errors::Result<Catalogue> AssembleCatalogue(std::unique_ptr<ramdb::Database> db);

// The service over the "produce" table in the Redis server of pool, indexed
// by "produce_code". Asks the server nothing, so it cannot fail: the table
// is whatever the server holds.
Catalogue AssembleRedisCatalogue(std::shared_ptr<redis::Pool> pool);

}  // namespace api

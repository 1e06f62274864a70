/*
 * Wires the produce service either to a table created, indexed and then looked up in an in-process
 * database, or to a Redis pool, where the result carries no database.
 */
#include "cmd/api/catalogue.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/interfaces/ramdb.h"
#include "internal/produce/constants.h"
#include "internal/redisdb/redis_ramdb.h"

namespace api {
namespace {

constexpr std::string_view kProduceTable = "produce";

}  // namespace

errors::Result<Catalogue> AssembleCatalogue() { return AssembleCatalogue(ramdb::NewDatabase()); }

errors::Result<Catalogue> AssembleCatalogue(std::unique_ptr<ramdb::Database> db) {
  errors::Status created =
      db->CreateTable(std::string(kProduceTable), {std::string(produce::ProduceCodeColumn)});
  if (!created) return errors::Fail(created.error());
  // The table is looked up through db, so the service has to be built before db is moved into the
  // result.
  std::shared_ptr<produce::Service> svc =
      produce::NewService(interfaces::NewTableRamDB(db->From(kProduceTable)));
  return Catalogue{std::move(db), std::move(svc)};
}

Catalogue AssembleRedisCatalogue(std::shared_ptr<redis::Pool> pool) {
  return Catalogue{nullptr, produce::NewService(redisdb::NewRedisRamDB(
                                std::move(pool), kProduceTable, produce::ProduceCodeColumn))};
}

}  // namespace api

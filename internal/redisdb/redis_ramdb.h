// A RamDB kept in Redis, so that several service processes share one
// catalogue that outlives them. Calls go through a redis::Pool, on the
// connection of the calling server thread.
//
// Layout, every key of a table under the hash tag of its name (one cluster
// slot, so the batch script may touch them all):
//   {<table>}:records  hash: record id (16 lower-case hex digits) -> payload
//   {<table>}:ids      sorted set of the ids, all with score 0, so that the
//                      set's byte order of members is ascending id order
// The payload is the record's key column, key and value, each of the first
// two preceded by its length in decimal and a colon:
//   "12:produce_code3:kiwi{...value...}"
//
// Semantics and errors are those of the in-memory table: a record or column
// other than the table's index column gives ramdb::ErrNoIndex, an absent id
// ErrNoRecord, a stored one ErrRecordExists. A transport failure, a timeout,
// an error reply or a reply of the wrong shape gives an error wrapped around
// interfaces::ErrStoreUnavailable whose message is "store unavailable: " and
// the reason. A batch insert is one script: it ran whole or not at all.
#pragma once

#include <memory>
#include <string_view>

#include "internal/interfaces/ramdb.h"
#include "pkg/redis/pool.h"

namespace redisdb {

// The table `table` with its one index `indexColumn`, over pool, which must
// outlive the calls made through it.
std::shared_ptr<interfaces::RamDB> NewRedisRamDB(std::shared_ptr<redis::Pool> pool,
                                                 std::string_view table,
                                                 std::string_view indexColumn);

}  // namespace redisdb

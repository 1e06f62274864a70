// RamDB: what the produce catalogue needs of a database table, awaitable so
// that a network store can provide it as well as the in-memory table of
// pkg/ramdb. The operations keep the table's semantics and errors (ramdb's
// error values); the table itself knows nothing of this interface.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/ramdb/record.h"

namespace ramdb {
class Table;
}  // namespace ramdb

namespace interfaces {

// A store that is not reachable, timed out or answered with an error: what a
// network store wraps (errors::Wrap) around the reason, so that callers can
// tell it from the table's own errors with errors::Is.
inline const errors::Error ErrStoreUnavailable{"store unavailable"};

// How a batch insert ended: the records stored, a prefix of the batch, and
// the error of the first refused record (success when all were stored).
struct InsertOutcome {
  std::size_t stored = 0;
  errors::Status status;
};

// Implementations must be safe for concurrent calls. Arguments passed by
// reference or view must stay valid until the await completes.
class RamDB {
 public:
  virtual ~RamDB() = default;

  // Removes the record whose id is r's from the index named by r's key
  // column; ramdb::ErrNoRecord when there is none.
  virtual boost::asio::awaitable<errors::Status> Delete(const ramdb::RecordPtr& r) = 0;

  // The record of the index `column` whose id is that of `key`;
  // ramdb::ErrNoRecord when there is none.
  virtual boost::asio::awaitable<errors::Result<ramdb::RecordPtr>> Get(std::string_view column,
                                                                       std::string_view key) = 0;

  // Adds r to the index named by its key column; ramdb::ErrRecordExists when
  // a record with the same id is there.
  virtual boost::asio::awaitable<errors::Status> Insert(ramdb::RecordPtr r) = 0;

  // Adds the records in order and stops at the first refused one, as Insert
  // of each in turn would; records of one batch may interleave with other
  // callers' changes only where Insert one by one would allow it.
  virtual boost::asio::awaitable<InsertOutcome> InsertBatch(
      std::vector<ramdb::RecordPtr> records) = 0;

  // Every record of the index `column`, in ascending order of id.
  virtual boost::asio::awaitable<errors::Result<std::vector<ramdb::RecordPtr>>> Select(
      std::string_view column) = 0;

  // At most `limit` records of the index `column` in ascending order of id,
  // those with an id above `after`, or from the smallest when it is empty.
  virtual boost::asio::awaitable<errors::Result<std::vector<ramdb::RecordPtr>>> SelectPage(
      std::string_view column, std::optional<std::uint64_t> after, std::size_t limit) = 0;

  // How many records the index `column` holds.
  virtual boost::asio::awaitable<errors::Result<std::size_t>> Count(std::string_view column) = 0;

  // Whether the store can serve calls now; an in-memory store always can.
  // Any thread.
  virtual bool Available() const = 0;
};

// The in-memory implementation over a ramdb::Table. Its operations complete
// without suspending: each runs the table operation when awaited and returns.
std::shared_ptr<RamDB> NewTableRamDB(std::shared_ptr<ramdb::Table> table);

}  // namespace interfaces

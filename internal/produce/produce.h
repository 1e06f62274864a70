// The produce service: the catalogue's business layer. It files each item as
// a record of its JSON text under its lower-cased code and reads records back
// into items, through the RamDB it is given, whose operations it awaits. It
// keeps no state beyond that and takes no lock of its own, so concurrent calls
// are as safe as the RamDB's operations. The service, and the arguments
// passed by reference or view, must stay valid until the await completes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/interfaces/ramdb.h"
#include "internal/produce/models.h"
#include "pkg/errors/errors.h"
#include "pkg/ramdb/column.h"
#include "pkg/ramdb/record.h"

namespace produce {

namespace asio = boost::asio;

// How Add ended: the items stored, a prefix of the list, and the first
// failure's error, unchanged (success when all were stored).
struct AddResult {
  std::size_t stored = 0;
  errors::Status status;
};

class Service {
 public:
  explicit Service(std::shared_ptr<interfaces::RamDB> db);

  // Stores the items in list order and stops at the first failure: earlier
  // items stay stored, later ones are not attempted. A code already stored,
  // in any letter case, gives ramdb::ErrRecordExists. Every record is made
  // before the one batch insertion, so the table's lock is held once.
  asio::awaitable<AddResult> Add(std::vector<Item> items) const;

  // Removes the stored item with the item's key; only the code is looked at.
  asio::awaitable<errors::Status> Remove(const Item& item) const;

  // Removes the stored item whose key is produceCode lower-cased.
  asio::awaitable<errors::Status> RemoveCode(std::string_view produceCode) const;

  // The stored item whose key is produceCode lower-cased.
  asio::awaitable<errors::Result<Item>> Get(std::string_view produceCode) const;

  // The stored record of that key; its Value() is the item's JSON text
  // exactly as stored.
  asio::awaitable<errors::Result<ramdb::RecordPtr>> Find(std::string_view produceCode) const;

  // Every stored item, in ascending order of record id.
  asio::awaitable<errors::Result<std::vector<Item>>> All() const;

  // A page of stored records in ascending order of id; `more` tells whether
  // records follow its last one.
  struct Page {
    std::vector<ramdb::RecordPtr> records;
    bool more = false;
  };

  // Up to `limit` stored records with ids above `after` (from the smallest
  // when it is empty).
  asio::awaitable<errors::Result<Page>> List(std::optional<std::uint64_t> after,
                                             std::size_t limit) const;

  // How many items are stored.
  asio::awaitable<errors::Result<std::size_t>> Count() const;

  // Whether the store behind the service can serve calls now.
  bool Available() const { return db_->Available(); }

 private:
  // The record of an item: its JSON text under its code lower-cased.
  ramdb::RecordPtr ItemRecord(const Item& item) const;

  std::shared_ptr<interfaces::RamDB> db_;
  ramdb::ColumnName column_;  // shared by every record the service makes
};

std::shared_ptr<Service> NewService(std::shared_ptr<interfaces::RamDB> db);

}  // namespace produce

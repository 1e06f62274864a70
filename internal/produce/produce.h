// The produce service: the catalogue's business layer. It files each item as
// a record under its lower-cased code and reads records back into items,
// through the RamDB it is given. It keeps no state and takes no lock of its
// own, so concurrent calls are as safe as the RamDB's operations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/interfaces/ramdb.h"
#include "internal/produce/models.h"
#include "pkg/errors/errors.h"

namespace produce {

// How Add ended: the items stored, a prefix of the list, and the first
// failure, unchanged.
struct AddResult {
  std::size_t stored = 0;
  errors::Status status;
};

class service {
 public:
  explicit service(std::shared_ptr<interfaces::RamDB> db) : db_(std::move(db)) {}

  // Inserts the items in list order and stops at the first failure, whose
  // error it returns unchanged; earlier items stay stored, later ones are not
  // attempted. A code already stored, in any letter case, gives
  // ramdb::ErrRecordExists.
  boost::asio::awaitable<AddResult> Add(std::vector<Item> items) const;

  // Removes the stored item with the item's key; only the code is looked at.
  errors::Status Remove(const Item& item) const;

  // The stored item whose key is produceCode lower-cased.
  errors::Result<Item> Get(std::string_view produceCode) const;

  // The stored record of produceCode, in any letter case; its Value() is the
  // item's JSON text as stored.
  boost::asio::awaitable<errors::Result<ramdb::RecordPtr>> Find(std::string_view produceCode) const;

  // Removes the stored item of produceCode, in any letter case.
  boost::asio::awaitable<errors::Status> RemoveCode(std::string_view produceCode) const;

  // Up to limit stored records after the id `after` (from the first when
  // empty), ascending by id; more tells whether records follow the last one.
  struct Page {
    std::vector<ramdb::RecordPtr> records;
    bool more = false;
  };
  boost::asio::awaitable<errors::Result<Page>> List(std::optional<std::uint64_t> after,
                                                    std::size_t limit) const;

  // How many items are stored.
  boost::asio::awaitable<errors::Result<std::size_t>> Count() const;

  // Every stored item, in ascending order of record id.
  errors::Result<std::vector<Item>> All() const;

 private:
  std::shared_ptr<interfaces::RamDB> db_;
};

std::shared_ptr<service> NewService(std::shared_ptr<interfaces::RamDB> db);

}  // namespace produce

// The produce service: the catalogue's business layer. It files each item as
// its JSON text under its code lower-cased (Unicode simple case mapping, so
// codes that differ only in letter case are one item) through the Store it is
// given, and hands stored items back as that text. It keeps no state beyond
// the store and takes no lock of its own, so concurrent calls are as safe as
// the store's operations (store.h), whose guarantees and errors it passes on
// unchanged. The service, and the arguments passed by reference or view, must
// stay valid until the await completes.
//
// NewCatalogue is the one assembly of a catalogue: start-up, tests, fuzz
// targets and benchmarks all make their service with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/produce/memory_store.h"
#include "internal/produce/models.h"
#include "internal/produce/store.h"
#include "pkg/errors/errors.h"

namespace produce {

class Service {
 public:
  explicit Service(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Stores the items in list order as one batch of the store and stops at
  // the first whose code, in any letter case, is stored (ErrItemExists):
  // earlier items stay stored, later ones are not attempted. Each item's
  // JSON text is made before the store is called.
  boost::asio::awaitable<BatchOutcome> Add(std::vector<Item> items) const;

  // The stored item of the code, in any letter case; its bytes are the
  // item's JSON text exactly as stored. ErrItemNotFound when there is none.
  boost::asio::awaitable<errors::Result<StoredItem>> Find(std::string_view code) const;

  // Removes the stored item of the code, in any letter case; ErrItemNotFound
  // when there is none.
  boost::asio::awaitable<errors::Status> Remove(std::string_view code) const;

  // A page of stored items in the store order (store.h).
  boost::asio::awaitable<errors::Result<Page>> List(PageRequest request) const;

  // How many items are stored.
  boost::asio::awaitable<errors::Result<std::size_t>> Count() const;

  // Whether the store behind the service can serve calls now.
  bool Available() const { return store_->Available(); }

 private:
  std::shared_ptr<Store> store_;
};

// The catalogue: the produce service over `store`, by default a new
// in-memory store.
std::shared_ptr<Service> NewCatalogue(std::shared_ptr<Store> store = NewMemoryStore());

}  // namespace produce

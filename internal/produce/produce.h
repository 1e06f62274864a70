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
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"
#include "internal/produce/memory_store.h"
#include "internal/produce/store.h"
#include "pkg/errors/errors.h"

namespace catalogue::produce {

// Put and Update of an item whose code is not, in any letter case, the code
// it is to be stored under.
inline const errors::Error ErrCodeMismatch{"the item's code is not the code it is stored under",
                                           errors::ErrorCode::kInvalidArgument};

// What Update makes of the stored item's bytes: the item that replaces it,
// or the error that stops the update with nothing changed.
using Edit = std::function<errors::Result<Item>(std::string_view bytes)>;

class Service {
 public:
  explicit Service(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Stores the items in list order as one batch of the store and stops at
  // the first whose code, in any letter case, is stored (ErrItemExists):
  // earlier items stay stored, later ones are not attempted. Each item's
  // JSON text is made before the store is called.
  boost::asio::awaitable<BatchOutcome> Add(std::vector<Item> items) const;
  // The same for items already made into their keys and JSON texts
  // (DecodeBatch).
  boost::asio::awaitable<BatchOutcome> Add(ItemBatch batch) const;

  // The stored item of the code, in any letter case; its bytes are the
  // item's JSON text exactly as stored. ErrItemNotFound when there is none.
  boost::asio::awaitable<errors::Result<StoredItem>> Find(std::string_view code) const;

  // Find without the copy (Store::Read): hands the stored item of the code,
  // in any letter case, to visit; ErrItemNotFound when there is none. The
  // code's key is made in `key`, which must stay valid until the await
  // completes: the store's own awaitable is returned, with no frame of the
  // service's around it.
  boost::asio::awaitable<errors::Status> Read(std::string_view code, std::string& key,
                                              ItemVisitor& visit) const;

  // Removes the stored item of the code, in any letter case; ErrItemNotFound
  // when there is none.
  boost::asio::awaitable<errors::Status> Remove(std::string_view code) const;

  // Stores the item under `code` (any letter case) in place of the stored one
  // or anew when expect is met (Store::Put), with its JSON text made before
  // the store is called. ErrCodeMismatch when the item's code is another.
  boost::asio::awaitable<errors::Result<PutOutcome>> Put(std::string_view code, const Item& item,
                                                         Expect expect) const;

  // Changes the stored item of the code: reads it, tests expect against it
  // (ErrPreconditionFailed), makes the new item with edit and puts it on
  // condition that the stored item is still the one read. When another change
  // came between, it starts again from the read, so no change is lost and
  // expect is tested against the item actually replaced. ErrItemNotFound
  // when none is stored; edit's error or ErrCodeMismatch stops it with
  // nothing changed.
  boost::asio::awaitable<errors::Result<PutOutcome>> Update(std::string_view code, Expect expect,
                                                            Edit edit) const;

  // Removes the stored item of the code when expect is met (Store::RemoveIf).
  boost::asio::awaitable<errors::Status> Remove(std::string_view code, Expect expect) const;

  // A page of stored items in the store order (store.h).
  boost::asio::awaitable<errors::Result<Page>> List(PageRequest request) const;

  // List without the copies (Store::ReadPage): the page's items handed to
  // visit, and the page's next.
  boost::asio::awaitable<errors::Result<std::optional<Cursor>>> ReadPage(PageRequest request,
                                                                         ItemVisitor& visit) const;

  // How many items are stored.
  boost::asio::awaitable<errors::Result<std::size_t>> Count() const;

  // Whether the store behind the service can serve calls now.
  bool Available() const { return store_->Available(); }

 private:
  std::shared_ptr<Store> store_;
};

// The items of a request body, decoded by the rules of DecodeItems (its
// errors; PriceError thrown), in the form Service::Add hands the store: each
// item's key and JSON text, made as the item is read, so that no list of
// items is kept beside the body and the batch.
errors::Result<ItemBatch> DecodeBatch(std::string_view body);

// The catalogue: the produce service over `store`, by default a new
// in-memory store.
std::shared_ptr<Service> NewCatalogue(std::shared_ptr<Store> store = NewMemoryStore());

}  // namespace catalogue::produce

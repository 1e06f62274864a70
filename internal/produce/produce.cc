#include "internal/produce/produce.h"

#include <utility>

#include "internal/produce/casemap.h"
#include "internal/produce/item_json.h"
#include "internal/produce/plain_batch.h"

namespace catalogue::produce {

std::shared_ptr<Service> NewCatalogue(std::shared_ptr<Store> store) {
  return std::make_shared<Service>(std::move(store));
}

namespace {

void AddItem(ItemBatch& batch, const Item& item) {
  batch.AddWritten([&item](std::string& out) { AppendLower(item.code, out); },
                   [&item](std::string& out) { AppendJSON(item, out); });
}

}  // namespace

errors::Result<ItemBatch> DecodeBatch(std::string_view body) {
  // The keys and compact texts of a body's items take about its size and a
  // fifth more; room reserved but never written costs no memory. An item
  // takes at least 2 bytes of the body.
  ItemBatch batch;
  batch.Reserve(body.size() / 64, body.size() + body.size() / 2);
  // Most bodies have the plain shape, read without a JSON parser; the full
  // decoding reads the rest, and decides every error.
  if (DecodePlainBatch(body, batch)) return batch;
  batch.Clear();
  errors::Status decoded = DecodeItemsInto(body, [&batch](std::size_t index, Item& item) {
    if (index == 0) batch.Clear();  // the text is read again from its start
    AddItem(batch, item);
  });
  if (!decoded) return errors::Fail(decoded.error());
  return batch;
}

boost::asio::awaitable<BatchOutcome> Service::Add(std::vector<Item> items) const {
  // About an item's key and JSON text each; the batch grows past it if need be.
  constexpr std::size_t kBytesPerItem = 128;
  ItemBatch batch;
  batch.Reserve(items.size(), items.size() * kBytesPerItem);
  for (const Item& item : items) AddItem(batch, item);
  std::vector<Item>().swap(items);  // not kept while the store works
  co_return co_await store_->InsertNew(std::move(batch));
}

// The store's own awaitable, not a coroutine around it: a request costs one
// frame less. (The batch moves into the store's frame at the call.)
boost::asio::awaitable<BatchOutcome> Service::Add(ItemBatch batch) const {
  return store_->InsertNew(std::move(batch));
}

boost::asio::awaitable<errors::Result<StoredItem>> Service::Find(std::string_view code) const {
  const std::string key = ToLower(code);
  co_return co_await store_->Find(key);
}

boost::asio::awaitable<errors::Status> Service::Read(std::string_view code, std::string& key,
                                                     ItemVisitor& visit) const {
  key.clear();
  AppendLower(code, key);
  return store_->Read(key, visit);
}

boost::asio::awaitable<errors::Status> Service::Remove(std::string_view code) const {
  const std::string key = ToLower(code);
  co_return co_await store_->Remove(key);
}

boost::asio::awaitable<errors::Result<PutOutcome>> Service::Put(std::string_view code,
                                                                const Item& item,
                                                                Expect expect) const {
  std::string key = ToLower(code);
  if (ToLower(item.code) != key) co_return errors::Fail(ErrCodeMismatch);
  // The call is made outside the co_await: g++ 12 mishandles temporaries
  // with destructors there.
  auto call = store_->Put(StoredItem{std::move(key), WriteJSON(item)}, std::move(expect));
  co_return co_await std::move(call);
}

boost::asio::awaitable<errors::Result<PutOutcome>> Service::Update(std::string_view code,
                                                                   Expect expect, Edit edit) const {
  const std::string key = ToLower(code);
  for (;;) {
    errors::Result<StoredItem> stored = co_await store_->Find(key);
    if (!stored) co_return errors::Fail(stored.error());
    if (!expect.MetBy(true, stored->key, stored->bytes)) {
      co_return errors::Fail(ErrPreconditionFailed);
    }
    errors::Result<Item> next = edit(stored->bytes);
    if (!next) co_return errors::Fail(next.error());
    if (ToLower(next->code) != key) co_return errors::Fail(ErrCodeMismatch);
    Expect same{Expect::Kind::kTagIn, {TagOf(stored->key, stored->bytes)}};
    auto call = store_->Put(StoredItem{key, WriteJSON(*next)}, std::move(same));
    errors::Result<PutOutcome> put = co_await std::move(call);
    // A failed condition means another change came between: read again.
    if (put || !(put.error() == ErrPreconditionFailed)) co_return put;
  }
}

boost::asio::awaitable<errors::Status> Service::Remove(std::string_view code, Expect expect) const {
  const std::string key = ToLower(code);
  co_return co_await store_->RemoveIf(key, std::move(expect));
}

boost::asio::awaitable<errors::Result<Page>> Service::List(PageRequest request) const {
  co_return co_await store_->List(std::move(request));
}

// The store's own awaitable: the request moves into the store's frame at the
// call, and visit is the caller's.
boost::asio::awaitable<errors::Result<std::optional<Cursor>>> Service::ReadPage(
    PageRequest request, ItemVisitor& visit) const {
  return store_->ReadPage(std::move(request), visit);
}

boost::asio::awaitable<errors::Result<std::size_t>> Service::Count() const {
  co_return co_await store_->Count();
}

}  // namespace catalogue::produce

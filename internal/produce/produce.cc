#include "internal/produce/produce.h"

#include <utility>

#include "internal/produce/casemap.h"

namespace produce {

std::shared_ptr<Service> NewCatalogue(std::shared_ptr<Store> store) {
  return std::make_shared<Service>(std::move(store));
}

boost::asio::awaitable<BatchOutcome> Service::Add(std::vector<Item> items) const {
  // About an item's key and JSON text each; the batch grows past it if need be.
  constexpr std::size_t kBytesPerItem = 128;
  ItemBatch batch;
  batch.Reserve(items.size(), items.size() * kBytesPerItem);
  for (const Item& item : items) {
    batch.Add(ToLower(item.Code), [&item](std::string& out) { AppendJSON(item, out); });
  }
  co_return co_await store_->InsertNew(std::move(batch));
}

boost::asio::awaitable<errors::Result<StoredItem>> Service::Find(std::string_view code) const {
  const std::string key = ToLower(code);
  co_return co_await store_->Find(key);
}

boost::asio::awaitable<errors::Status> Service::Remove(std::string_view code) const {
  const std::string key = ToLower(code);
  co_return co_await store_->Remove(key);
}

boost::asio::awaitable<errors::Result<Page>> Service::List(PageRequest request) const {
  co_return co_await store_->List(std::move(request));
}

boost::asio::awaitable<errors::Result<std::size_t>> Service::Count() const {
  co_return co_await store_->Count();
}

}  // namespace produce

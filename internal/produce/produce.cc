#include "internal/produce/produce.h"

#include <utility>

#include "internal/produce/casemap.h"

namespace produce {

std::shared_ptr<Service> NewCatalogue(std::shared_ptr<Store> store) {
  return std::make_shared<Service>(std::move(store));
}

boost::asio::awaitable<BatchOutcome> Service::Add(std::vector<Item> items) const {
  std::vector<StoredItem> batch;
  batch.reserve(items.size());
  for (const Item& item : items) batch.push_back({ToLower(item.Code), WriteJSON(item)});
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

#include "internal/produce/produce.h"

#include <limits>
#include <string>
#include <utility>

#include "internal/produce/casemap.h"
#include "internal/produce/constants.h"

namespace produce {
namespace {

// Reads a stored record's text back into an item.
errors::Result<Item> ItemOf(const ramdb::Record& record) {
  Item item;
  if (errors::Status read = ReadJSON(record.Value(), item); !read) {
    return errors::Fail(read.error());
  }
  return item;
}

}  // namespace

Service::Service(std::shared_ptr<interfaces::RamDB> db)
    : db_(std::move(db)), column_(ProduceCodeColumn) {}

std::shared_ptr<Service> NewService(std::shared_ptr<interfaces::RamDB> db) {
  return std::make_shared<Service>(std::move(db));
}

ramdb::RecordPtr Service::ItemRecord(const Item& item) const {
  return ramdb::NewRecord(ToLower(item.Code), column_, WriteJSON(item));
}

asio::awaitable<AddResult> Service::Add(std::vector<Item> items) const {
  std::vector<ramdb::RecordPtr> records;
  records.reserve(items.size());
  for (const Item& item : items) records.push_back(ItemRecord(item));
  interfaces::InsertOutcome outcome = co_await db_->InsertBatch(std::move(records));
  co_return AddResult{outcome.stored, std::move(outcome.status)};
}

asio::awaitable<errors::Status> Service::Remove(const Item& item) const {
  ramdb::RecordPtr record = ItemRecord(item);
  co_return co_await db_->Delete(record);
}

asio::awaitable<errors::Status> Service::RemoveCode(std::string_view produceCode) const {
  // Delete goes by id and key column alone: the probe needs no text.
  ramdb::RecordPtr probe = ramdb::NewRecord(ToLower(produceCode), column_, {});
  co_return co_await db_->Delete(probe);
}

asio::awaitable<errors::Result<ramdb::RecordPtr>> Service::Find(
    std::string_view produceCode) const {
  std::string key = ToLower(produceCode);
  co_return co_await db_->Get(ProduceCodeColumn, key);
}

asio::awaitable<errors::Result<Item>> Service::Get(std::string_view produceCode) const {
  errors::Result<ramdb::RecordPtr> record = co_await Find(produceCode);
  if (!record) co_return errors::Fail(record.error());
  co_return ItemOf(**record);
}

asio::awaitable<errors::Result<std::vector<Item>>> Service::All() const {
  errors::Result<std::vector<ramdb::RecordPtr>> records = co_await db_->Select(ProduceCodeColumn);
  if (!records) co_return errors::Fail(records.error());
  std::vector<Item> items;
  items.reserve(records->size());
  for (const ramdb::RecordPtr& record : *records) {
    errors::Result<Item> item = ItemOf(*record);
    if (!item) co_return errors::Fail(item.error());
    items.push_back(std::move(*item));
  }
  co_return items;
}

asio::awaitable<errors::Result<Service::Page>> Service::List(std::optional<std::uint64_t> after,
                                                             std::size_t limit) const {
  // One record past the page tells whether more follow.
  std::size_t ask = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  errors::Result<std::vector<ramdb::RecordPtr>> records =
      co_await db_->SelectPage(ProduceCodeColumn, after, ask);
  if (!records) co_return errors::Fail(records.error());
  Page page{std::move(*records), false};
  if (page.records.size() > limit) {
    page.records.resize(limit);
    page.more = true;
  }
  co_return page;
}

asio::awaitable<errors::Result<std::size_t>> Service::Count() const {
  co_return co_await db_->Count(ProduceCodeColumn);
}

}  // namespace produce

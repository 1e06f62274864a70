#include "internal/produce/produce.h"

#include <string>

#include "internal/produce/casemap.h"
#include "internal/produce/constants.h"
#include "pkg/ramdb/record.h"

namespace produce {
namespace {

// The item's record: its JSON text under the catalogue key, the code
// lower-cased.
errors::Result<ramdb::RecordPtr> itemRecord(const Item& item) {
  return ramdb::NewRecord(ToLower(item.Code), std::string(ProduceCodeColumn), item);
}

}  // namespace

std::shared_ptr<service> NewService(std::shared_ptr<interfaces::RamDB> db) {
  return std::make_shared<service>(std::move(db));
}

boost::asio::awaitable<AddResult> service::Add(std::vector<Item> items) const {
  AddResult result;
  for (const Item& item : items) {
    errors::Result<ramdb::RecordPtr> record = itemRecord(item);
    if (!record) {
      result.status = errors::Fail(record.error());
      co_return result;
    }
    result.status = db_->Insert(std::move(*record));
    if (!result.status) co_return result;
    ++result.stored;
  }
  co_return result;
}

errors::Status service::Remove(const Item& item) const {
  errors::Result<ramdb::RecordPtr> record = itemRecord(item);
  if (!record) return errors::Fail(record.error());
  return db_->Delete(*record);
}

errors::Result<Item> service::Get(std::string_view produceCode) const {
  errors::Result<ramdb::RecordPtr> record = db_->Get(ProduceCodeColumn, ToLower(produceCode));
  if (!record) return errors::Fail(record.error());
  Item item;
  if (errors::Status read = (*record)->Deserialize(item); !read) return errors::Fail(read.error());
  return item;
}

errors::Result<std::vector<Item>> service::All() const {
  errors::Result<std::vector<ramdb::RecordPtr>> records = db_->Select(ProduceCodeColumn);
  if (!records) return errors::Fail(records.error());
  std::vector<Item> items;
  items.reserve(records->size());
  for (const ramdb::RecordPtr& record : *records) {
    Item& item = items.emplace_back();
    if (errors::Status read = record->Deserialize(item); !read) return errors::Fail(read.error());
  }
  return items;
}

boost::asio::awaitable<errors::Result<ramdb::RecordPtr>> service::Find(
    std::string_view produceCode) const {
  co_return db_->Get(ProduceCodeColumn, ToLower(produceCode));
}

boost::asio::awaitable<errors::Status> service::RemoveCode(std::string_view produceCode) const {
  errors::Result<ramdb::RecordPtr> record =
      ramdb::NewRecord(ToLower(produceCode), std::string(ProduceCodeColumn), Item{});
  if (!record) co_return errors::Fail(record.error());
  co_return db_->Delete(*record);
}

boost::asio::awaitable<errors::Result<service::Page>> service::List(
    std::optional<std::uint64_t> after, std::size_t limit) const {
  errors::Result<std::vector<ramdb::RecordPtr>> all = db_->Select(ProduceCodeColumn);
  if (!all) co_return errors::Fail(all.error());
  Page page;
  for (const ramdb::RecordPtr& r : *all) {
    if (after && r->Id() <= *after) continue;
    if (page.records.size() == limit) {
      page.more = true;
      break;
    }
    page.records.push_back(r);
  }
  co_return page;
}

boost::asio::awaitable<errors::Result<std::size_t>> service::Count() const {
  errors::Result<std::vector<ramdb::RecordPtr>> all = db_->Select(ProduceCodeColumn);
  if (!all) co_return errors::Fail(all.error());
  co_return all->size();
}

}  // namespace produce

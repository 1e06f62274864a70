#include "cmd/api/catalogue.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/interfaces/ramdb.h"
#include "internal/produce/constants.h"
#include "internal/produce/produce.h"

namespace api {
namespace {

constexpr std::string_view kProduceTable = "produce";

// The produce service as the HTTP layer's ProduceService.
class produceService final : public http::ProduceService {
 public:
  explicit produceService(std::shared_ptr<produce::service> svc) : svc_(std::move(svc)) {}

  errors::Status Add(std::vector<produce::Item> items) override { return svc_->Add(items); }
  errors::Result<std::vector<produce::Item>> All() override { return svc_->All(); }
  errors::Result<produce::Item> Get(std::string_view produceCode) override {
    return svc_->Get(produceCode);
  }
  errors::Status Remove(const produce::Item& item) override { return svc_->Remove(item); }

 private:
  std::shared_ptr<produce::service> svc_;
};

}  // namespace

errors::Result<Catalogue> assembleCatalogue() { return assembleCatalogue(ramdb::NewDatabase()); }

errors::Result<Catalogue> assembleCatalogue(std::unique_ptr<ramdb::Database> db) {
  errors::Status created =
      db->CreateTable(std::string(kProduceTable), {std::string(produce::ProduceCodeColumn)});
  if (!created) return errors::Fail(created.error());
  std::shared_ptr<produce::service> svc =
      produce::NewService(interfaces::NewTableRamDB(db->From(kProduceTable)));
  return Catalogue{std::move(db), std::make_shared<produceService>(std::move(svc))};
}

}  // namespace api

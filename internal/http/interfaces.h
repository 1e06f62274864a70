// What the HTTP layer needs of the produce catalogue.
#pragma once

#include <string_view>
#include <vector>

#include "internal/produce/models.h"
#include "pkg/errors/errors.h"

namespace http {

// Implementations must be safe for concurrent calls: handlers on different
// connections call them at the same time.
class ProduceService {
 public:
  virtual ~ProduceService() = default;
  virtual errors::Status Add(std::vector<produce::Item> items) = 0;
  virtual errors::Result<std::vector<produce::Item>> All() = 0;
  virtual errors::Result<produce::Item> Get(std::string_view produceCode) = 0;
  virtual errors::Status Remove(const produce::Item& item) = 0;
};

}  // namespace http

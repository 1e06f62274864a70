// The produce item and its price, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace produce {

// A price: an amount in the currency's minor unit and an upper-case currency
// code. Made only by construction, which upper-cases the code.
class MoneyValue {
 public:
  MoneyValue(std::int64_t amount, std::string_view currency);

  std::int64_t Amount() const { return amount_; }
  const std::string& Currency() const { return currency_; }

  friend bool operator==(const MoneyValue&, const MoneyValue&) = default;

 private:
  std::int64_t amount_;
  std::string currency_;
};

struct Item {
  std::string Code;
  std::string Name;
  std::optional<MoneyValue> Price;

  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace produce

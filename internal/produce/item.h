// The produce item and its price, as values.
//
// Both are plain values: copyable, comparable, and safe to read from any
// number of threads at once; a MoneyValue cannot change after construction.
// Their JSON forms are in item_json.h (writing) and decode.h (reading).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace catalogue::produce {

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
  std::string code;
  std::string name;
  std::optional<MoneyValue> price;

  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace catalogue::produce

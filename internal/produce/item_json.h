// The compact JSON form of an item and of a price, as the catalogue stores and
// answers them.
//
// Writing never fails, and its output is always valid JSON that the readers
// of decode.h accept: bytes that are not well-formed UTF-8 become U+FFFD.
// Every function here is pure and safe to call from any thread.
#pragma once

#include <array>
#include <string>

#include "internal/produce/item.h"

namespace catalogue::produce {

// The compact JSON form {"code":…,"name":…,"price":…} of an item, the text a
// catalogue record stores. Never fails.
std::string WriteJSON(const Item& item);

// Append the compact JSON forms of an item and of a price
// ({"amount":…,"currency":…}) to `out`.
void AppendJSON(const Item& item, std::string& out);
void AppendJSON(const MoneyValue& price, std::string& out);

// The bytes AppendJSON writes into a JSON string as they are: printable
// ASCII except the quote and the backslash.
inline constexpr std::array<bool, 256> kPlainJSONBytes = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

}  // namespace catalogue::produce

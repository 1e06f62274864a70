// Fuzzes the batch decoder with arbitrary request bodies.
//
// Every input must end in one of three ways: a list of items, a decoding
// error, or a thrown PriceError; anything else escaping is a bug. Decoding the
// same input twice gives the same outcome. Each decoded item, written as JSON
// and read back, gives an equal item, and the list written as a JSON array
// decodes to the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/produce/models.h"

namespace {

struct Outcome {
  enum class Kind { Items, Error, PriceError } kind;
  std::vector<produce::Item> items;
  std::string message;  // the error's message or the PriceError's description

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome Decode(std::string_view body) {
  try {
    auto items = produce::DecodeItems(body);
    if (!items) return {Outcome::Kind::Error, {}, items.error().Message()};
    return {Outcome::Kind::Items, std::move(*items), {}};
  } catch (const produce::PriceError& e) {
    return {Outcome::Kind::PriceError, {}, e.what()};
  }
}

std::string Written(const produce::Item& item) { return produce::WriteJSON(item); }

void CheckRoundTrip(const std::vector<produce::Item>& items) {
  std::string list = "[";
  for (const produce::Item& item : items) {
    const std::string json = Written(item);
    produce::Item back;
    errors::Status read = produce::ReadJSON(json, back);
    FUZZ_CHECK(read.has_value(), json + " -> " + (read ? "" : read.error().Message()));
    FUZZ_CHECK(back == item, json + " read back differently as " + Written(back));
    if (list.size() > 1) list += ',';
    list += json;
  }
  list += ']';
  Outcome again = Decode(list);
  FUZZ_CHECK(again.kind == Outcome::Kind::Items, list + " -> " + again.message);
  FUZZ_CHECK(again.items == items, list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome first = Decode(body);
  FUZZ_CHECK(first == Decode(body), "decoding the same body twice differed");
  if (first.kind == Outcome::Kind::Items) CheckRoundTrip(first.items);
  return 0;
}

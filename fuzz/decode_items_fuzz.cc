// Fuzzes the batch decoder with arbitrary request bodies.
//
// Every input must end in one of three ways: a list of items, a decoding
// error, or a thrown PriceError; anything else escaping is a bug. Decoding the
// same input twice gives the same outcome. Each decoded item, written as JSON
// and read back, gives an equal item, and the list written as a JSON array
// decodes to the same list.
//
// The strict decoding never throws and gives 1 to 100 problems or the items;
// what it accepts, the compatible decoding reads as the same items (amounts
// beyond 2^53 aside), unless a number beyond a double stands in a price; its
// items written and decoded strictly again are the same. Exact integers,
// checked against std::from_chars: the input's text as an amount, when it is
// a JSON integer, is that integer or out of range; and the signed 64-bit
// integer of the input's first 8 bytes round-trips through an amount.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"

using namespace catalogue;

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

std::string ListOf(const std::vector<produce::Item>& items) {
  std::string list = "[";
  for (const produce::Item& item : items) {
    if (list.size() > 1) list += ',';
    list += Written(item);
  }
  return list + "]";
}

// Whether two items are equal, amounts beyond 2^53 in magnitude aside: the
// compatible decoding reads those through a double.
bool SameUpToRounding(const produce::Item& strict, const produce::Item& compatible) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (strict.code != compatible.code || strict.name != compatible.name) return false;
  if (!strict.price || !compatible.price) return !strict.price && !compatible.price;
  if (strict.price->Currency() != compatible.price->Currency()) return false;
  const std::int64_t a = strict.price->Amount();
  return (a > kExact || a < -kExact) || a == compatible.price->Amount();
}

void CheckStrict(std::string_view body, const Outcome& compatible) {
  const produce::StrictItems strict = produce::DecodeItemsStrict(body);
  FUZZ_CHECK(strict == produce::DecodeItemsStrict(body), "strict decoding twice differed");
  if (!strict) {
    FUZZ_CHECK(!strict.error().empty() && strict.error().size() <= produce::kMaxFieldErrors,
               "strict decoding reported " + std::to_string(strict.error().size()) + " problems");
    return;
  }
  const std::string list = ListOf(*strict);
  FUZZ_CHECK(produce::DecodeItemsStrict(list) == strict, list + " decoded strictly differently");
  if (compatible.kind == Outcome::Kind::Error &&
      compatible.message == produce::ErrPriceNumberRange.Message()) {
    return;
  }
  FUZZ_CHECK(compatible.kind == Outcome::Kind::Items,
             "strict accepted what the compatible decoding refused: " + compatible.message);
  FUZZ_CHECK(compatible.items.size() == strict->size(), "item counts differ");
  for (std::size_t i = 0; i < strict->size(); ++i) {
    FUZZ_CHECK(SameUpToRounding((*strict)[i], compatible.items[i]),
               Written((*strict)[i]) + " read compatibly as " + Written(compatible.items[i]));
  }
}

std::string PricedBody(std::string_view amount) {
  return std::string(R"([{"code":"c","price":{"amount":)") + std::string(amount) +
         R"(,"currency":"usd"}}])";
}

// Whether text is a JSON integer: an optional minus, then 0 or digits not
// starting with 0.
bool IsJSONInteger(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckExactAmount(std::string_view text, std::int64_t want) {
  const produce::StrictItems got = produce::DecodeItemsStrict(PricedBody(text));
  FUZZ_CHECK(got && got->size() == 1 && (*got)[0].price, std::string(text) + " was refused");
  FUZZ_CHECK((*got)[0].price->Amount() == want, std::string(text) + " changed on the way");
  const std::string stored = Written((*got)[0]);
  FUZZ_CHECK(stored.find("\"amount\":" + std::string(text) + ",") != std::string::npos,
             stored + " does not hold " + std::string(text));
}

void CheckExactIntegers(std::string_view input) {
  if (IsJSONInteger(input)) {
    std::int64_t want = 0;
    const char* end = input.data() + input.size();
    const auto [stop, ec] = std::from_chars(input.data(), end, want);
    if (ec == std::errc() && stop == end && input != "-0") {
      CheckExactAmount(input, want);
    } else if (ec == std::errc::result_out_of_range) {
      const produce::StrictItems got = produce::DecodeItemsStrict(PricedBody(input));
      FUZZ_CHECK(!got && got.error().size() == 1 && got.error()[0].field == "price.amount" &&
                     got.error()[0].reason == "out of the signed 64-bit range",
                 std::string(input) + " beyond the range was not refused as such");
    }
  }
  std::uint64_t bits = 0;
  std::memcpy(&bits, input.data(), std::min(input.size(), sizeof bits));
  const auto value = static_cast<std::int64_t>(bits);
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  CheckExactAmount(std::string_view(digits, static_cast<std::size_t>(end - digits)), value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome first = Decode(body);
  FUZZ_CHECK(first == Decode(body), "decoding the same body twice differed");
  if (first.kind == Outcome::Kind::Items) CheckRoundTrip(first.items);
  CheckStrict(body, first);
  CheckExactIntegers(body);
  return 0;
}

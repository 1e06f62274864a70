#include "internal/produce/plain_batch.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "internal/produce/casemap.h"

namespace catalogue::produce {
namespace {

// The bytes a plain string holds: printable ASCII except the quote and the
// backslash, which JSON and the stored text both carry as they are.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7F; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// More digits than this could make an amount a double does not hold exactly
// (the full decoding reads amounts through a double).
constexpr std::size_t kMaxAmountDigits = 15;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

// The tokens of the shape, each read after the whitespace before it. A read
// that fails leaves the reader anywhere: the body is declined then.
class PlainTokens {
 public:
  explicit PlainTokens(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool Take(char c) {
    SkipSpace();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool TakeNull() {
    SkipSpace();
    if (end_ - at_ < 4 || std::memcmp(at_, "null", 4) != 0) return false;
    at_ += 4;
    return true;
  }

  std::optional<std::string_view> String() {
    if (!Take('"')) return std::nullopt;
    const char* start = at_;
    while (at_ != end_ && kPlainStringBytes[static_cast<std::uint8_t>(*at_)]) ++at_;
    if (at_ == end_ || *at_ != '"') return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(at_++ - start));
  }

  // A JSON integer without fraction or exponent: an optional minus, then 0
  // or up to kMaxAmountDigits digits not starting with 0. A fraction or an
  // exponent after it fails the token the caller reads next.
  std::optional<std::int64_t> Integer() {
    SkipSpace();
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    std::int64_t value = 0;
    while (at_ != end_ && IsDigitByte(*at_)) value = value * 10 + (*at_++ - '0');
    const auto count = static_cast<std::size_t>(at_ - digits);
    if (count == 0 || count > kMaxAmountDigits || (digits[0] == '0' && count > 1)) {
      return std::nullopt;
    }
    return negative ? -value : value;
  }

  bool AtEnd() {
    SkipSpace();
    return at_ == end_;
  }

 private:
  void SkipSpace() {
    while (at_ != end_ && IsJSONSpace(*at_)) ++at_;
  }

  const char* at_;
  const char* end_;
};

// An item as the shape gives it: views into the body.
struct PlainItem {
  std::string_view code;
  std::string_view name;
  bool priced = false;
  std::int64_t amount = 0;
  std::string_view currency;
};

// The members of an item, as bits of what was seen.
enum PlainMember : unsigned { kNoMember = 0, kCode = 1, kName = 2, kPrice = 4 };

// A member name as the full decoding matches it: ASCII letters in any case.
PlainMember MemberNamed(std::string_view key) {
  auto is = [key](std::string_view lower) {
    if (key.size() != lower.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const char c =
          key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (is("code")) return kCode;
  if (is("name")) return kName;
  if (is("price")) return kPrice;
  return kNoMember;
}

// {"amount":<integer>,"currency":<string>}, the names exact and in that order.
bool ReadPrice(PlainTokens& in, PlainItem& item) {
  if (!in.Take('{') || in.String() != "amount" || !in.Take(':')) return false;
  const std::optional<std::int64_t> amount = in.Integer();
  if (!amount || !in.Take(',') || in.String() != "currency" || !in.Take(':')) return false;
  const std::optional<std::string_view> currency = in.String();
  if (!currency || !in.Take('}')) return false;
  item.priced = true;
  item.amount = *amount;
  item.currency = *currency;
  return true;
}

bool ReadItem(PlainTokens& in, PlainItem& item) {
  item = PlainItem{};
  if (!in.Take('{')) return false;
  if (in.Take('}')) return true;
  unsigned seen = 0;
  do {
    const std::optional<std::string_view> key = in.String();
    if (!key || !in.Take(':')) return false;
    const PlainMember member = MemberNamed(*key);
    if (member == kNoMember || (seen & member) != 0) return false;
    seen |= member;
    if (in.TakeNull()) continue;  // a null code, name or price is none
    if (member == kPrice) {
      if (!ReadPrice(in, item)) return false;
      continue;
    }
    const std::optional<std::string_view> text = in.String();
    if (!text) return false;
    (member == kCode ? item.code : item.name) = *text;
  } while (in.Take(','));
  return in.Take('}');
}

// The item's stored text, as AppendJSON writes it: plain strings go as they
// are, the currency upper-cased as MoneyValue keeps it.
void AppendPlainJSON(const PlainItem& item, std::string& out) {
  out.append(R"({"code":")");
  out.append(item.code);
  out.append(R"(","name":")");
  out.append(item.name);
  if (!item.priced) {
    out.append(R"(","price":null})");
    return;
  }
  out.append(R"(","price":{"amount":)");
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, item.amount).ptr;
  out.append(digits, end);
  out.append(R"(,"currency":")");
  for (char c : item.currency) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  out.append(R"("}})");
}

}  // namespace

bool DecodePlainBatch(std::string_view body, ItemBatch& into) {
  PlainTokens in(body);
  if (!in.Take('[')) return false;
  if (!in.Take(']')) {
    PlainItem item;
    do {
      if (!ReadItem(in, item)) return false;
      into.AddWritten([&item](std::string& out) { AppendLower(item.code, out); },
                      [&item](std::string& out) { AppendPlainJSON(item, out); });
    } while (in.Take(','));
    if (!in.Take(']')) return false;
  }
  return in.AtEnd();
}

}  // namespace catalogue::produce

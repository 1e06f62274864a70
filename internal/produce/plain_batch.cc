#include "internal/produce/plain_batch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// What a string may hold besides plain bytes.
enum PlainText : bool { kAscii, kUnicode };

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `at` (Unicode's table of well-formed byte sequences: no
// overlong form, no surrogate, nothing past U+10FFFF), or 0 when there is
// none. JSON takes such a sequence in a string as it is, and so does the
// stored text.
std::size_t Utf8SequenceAt(const char* at, const char* end) {
  const auto lead = static_cast<std::uint8_t>(at[0]);
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // the range of the second byte
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) < length) return 0;
  const auto second = static_cast<std::uint8_t>(at[1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(at[i]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

// The tokens of the shape, each read after the whitespace before it. A read
// that fails leaves the reader anywhere: the body is declined then. The
// small reads are inlined where they are used, so that the position stays
// in a register.
class PlainTokens {
 public:
  explicit PlainTokens(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  [[gnu::always_inline]] bool Take(char c) {
    SkipSpace();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // The bytes of token exactly, e.g. null or a quoted name.
  [[gnu::always_inline]] bool TakeToken(std::string_view token) {
    SkipSpace();
    if (static_cast<std::size_t>(end_ - at_) < token.size() ||
        std::memcmp(at_, token.data(), token.size()) != 0) {
      return false;
    }
    at_ += token.size();
    return true;
  }

  // A string without escapes of plain bytes and, when kind is kUnicode,
  // well-formed UTF-8 sequences beyond ASCII too (which set NonAscii).
  [[gnu::always_inline]] std::optional<std::string_view> String(PlainText kind = kAscii) {
    if (!Take('"')) return std::nullopt;
    const char* start = at_;
    for (;;) {
      SkipPlainRun();
      while (at_ != end_ && kPlainStringBytes[static_cast<std::uint8_t>(*at_)]) ++at_;
      if (at_ == end_) return std::nullopt;
      if (*at_ == '"') break;
      if (kind == kAscii) return std::nullopt;
      const std::size_t sequence = Utf8SequenceAt(at_, end_);
      if (sequence == 0) return std::nullopt;
      at_ += sequence;
      non_ascii_ = true;
    }
    return std::string_view(start, static_cast<std::size_t>(at_++ - start));
  }

  // Whether a string read since the last ClearNonAscii held a byte beyond ASCII.
  bool NonAscii() const { return non_ascii_; }
  void ClearNonAscii() { non_ascii_ = false; }

  // A JSON integer without fraction or exponent: an optional minus, then 0
  // or up to kMaxAmountDigits digits not starting with 0. A fraction or an
  // exponent after it fails the token the caller reads next.
  std::optional<std::int64_t> Integer() {
    SkipSpace();
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    while (at_ != end_ && IsDigitByte(*at_)) ++at_;
    const auto count = static_cast<std::size_t>(at_ - digits);
    if (count == 0 || count > kMaxAmountDigits || (digits[0] == '0' && count > 1)) {
      return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char* d = digits; d != at_; ++d) value = value * 10 + (*d - '0');
    return negative ? -value : value;
  }

  bool AtEnd() {
    SkipSpace();
    return at_ == end_;
  }

 private:
  // Steps over plain string bytes 16 at a time while 16 remain; the bytes
  // after are looked at one by one.
  [[gnu::always_inline]] void SkipPlainRun() {
#if defined(__SSE2__)
    while (end_ - at_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
      // As signed bytes, those below 0x20 and those from 0x80 on are both
      // less than 0x20.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        at_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      at_ += 16;
    }
#endif
  }

  [[gnu::always_inline]] void SkipSpace() {
    while (at_ != end_ && IsJSONSpace(*at_)) ++at_;
  }

  const char* at_;
  const char* end_;
  bool non_ascii_ = false;
};

// An item as the shape gives it: views into the body.
struct PlainItem {
  std::string_view code;
  bool unicode_code = false;  // the code holds bytes beyond ASCII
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
  if (!in.Take('{') || !in.TakeToken(R"("amount")") || !in.Take(':')) return false;
  const std::optional<std::int64_t> amount = in.Integer();
  if (!amount || !in.Take(',') || !in.TakeToken(R"("currency")") || !in.Take(':')) return false;
  const std::optional<std::string_view> currency = in.String();
  if (!currency || !in.Take('}')) return false;
  item.priced = true;
  item.amount = *amount;
  item.currency = *currency;
  return true;
}

// The name of the member that starts here and the colon after it; its usual
// spelling, lower-case with no space before the colon, is matched whole.
PlainMember ReadMemberName(PlainTokens& in) {
  if (in.TakeToken(R"("code":)")) return kCode;
  if (in.TakeToken(R"("name":)")) return kName;
  if (in.TakeToken(R"("price":)")) return kPrice;
  const std::optional<std::string_view> key = in.String();
  if (!key || !in.Take(':')) return kNoMember;
  return MemberNamed(*key);
}

bool ReadItem(PlainTokens& in, PlainItem& item) {
  item = PlainItem{};
  if (!in.Take('{')) return false;
  if (in.Take('}')) return true;
  unsigned seen = 0;
  do {
    const PlainMember member = ReadMemberName(in);
    if (member == kNoMember || (seen & member) != 0) return false;
    seen |= member;
    if (in.TakeToken("null")) continue;  // a null code, name or price is none
    if (member == kPrice) {
      if (!ReadPrice(in, item)) return false;
      continue;
    }
    in.ClearNonAscii();
    const std::optional<std::string_view> text = in.String(kUnicode);
    if (!text) return false;
    if (member == kCode) {
      item.code = *text;
      item.unicode_code = in.NonAscii();
    } else {
      item.name = *text;
    }
  } while (in.Take(','));
  return in.Take('}');
}

char* Put(char* at, std::string_view text) {
  // An empty view may have no data pointer at all, which memcpy must not get.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// Appends `size` bytes that write(char*) fills.
template <class Write>
void AppendSized(std::string& out, std::size_t size, Write write) {
  const std::size_t start = out.size();
  out.resize(start + size);
  write(out.data() + start);
}

// The item's key, ToLower of its code: ASCII codes are lower-cased here.
void AppendPlainKey(const PlainItem& item, std::string& out) {
  if (item.unicode_code) {
    AppendLower(item.code, out);
    return;
  }
  AppendSized(out, item.code.size(), [&item](char* at) {
    for (char c : item.code) *at++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
}

// The item's stored text, as AppendJSON writes it: plain strings go as they
// are, the currency upper-cased as MoneyValue keeps it.
void AppendPlainJSON(const PlainItem& item, std::string& out) {
  using namespace std::string_view_literals;
  constexpr std::string_view kCode = R"({"code":")"sv;
  constexpr std::string_view kName = R"(","name":")"sv;
  constexpr std::string_view kNoPrice = R"(","price":null})"sv;
  constexpr std::string_view kAmount = R"(","price":{"amount":)"sv;
  constexpr std::string_view kCurrency = R"(,"currency":")"sv;
  constexpr std::string_view kEnd = R"("}})"sv;
  std::size_t size = kCode.size() + item.code.size() + kName.size() + item.name.size();
  char digits[24];
  std::string_view amount;
  if (item.priced) {
    const char* end = std::to_chars(digits, digits + sizeof digits, item.amount).ptr;
    amount = std::string_view(digits, static_cast<std::size_t>(end - digits));
    size += kAmount.size() + amount.size() + kCurrency.size() + item.currency.size() + kEnd.size();
  } else {
    size += kNoPrice.size();
  }
  AppendSized(out, size, [&](char* at) {
    at = Put(Put(Put(Put(at, kCode), item.code), kName), item.name);
    if (!item.priced) {
      Put(at, kNoPrice);
      return;
    }
    at = Put(Put(Put(at, kAmount), amount), kCurrency);
    for (char c : item.currency)
      *at++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    Put(at, kEnd);
  });
}

}  // namespace

bool DecodePlainBatch(std::string_view body, ItemBatch& into) {
  PlainTokens in(body);
  if (!in.Take('[')) return false;
  if (!in.Take(']')) {
    PlainItem item;
    do {
      if (!ReadItem(in, item)) return false;
      into.AddWritten([&item](std::string& out) { AppendPlainKey(item, out); },
                      [&item](std::string& out) { AppendPlainJSON(item, out); });
    } while (in.Take(','));
    if (!in.Take(']')) return false;
  }
  return in.AtEnd();
}

}  // namespace catalogue::produce

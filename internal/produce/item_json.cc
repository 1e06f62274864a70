#include "internal/produce/item_json.h"

#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

namespace catalogue::produce {
namespace {

// Appends `text` as a JSON string. Quotes, backslashes and control characters
// are escaped; every other well-formed character is written as it is. Bytes
// that are not well-formed UTF-8 become U+FFFD, so the output is always valid
// JSON that the reader accepts.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kEscaped = "\"\\\b\f\n\r\t";
  static constexpr std::string_view kEscapeLetters = "\"\\bfnrt";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  while (true) {
    while (i < length && kPlainJSONBytes[bytes[i]]) ++i;
    if (i == length) break;
    std::uint8_t b = bytes[i];
    if (b >= 0x80) {
      std::size_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c >= 0) continue;
      flush(start);
      out.append(kReplacement);
      run = i;
      continue;
    }
    flush(i);
    out.push_back('\\');
    if (std::size_t k = kEscaped.find(static_cast<char>(b)); k != std::string_view::npos) {
      out.push_back(kEscapeLetters[k]);
    } else {
      out.append("u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    run = ++i;
  }
  flush(length);
  out.push_back('"');
}

}  // namespace

void AppendJSON(const MoneyValue& price, std::string& out) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, price.Amount()).ptr;
  out.append("{\"amount\":");
  out.append(digits, end);
  out.append(",\"currency\":");
  AppendString(out, price.Currency());
  out.push_back('}');
}

void AppendJSON(const Item& item, std::string& out) {
  // Room for the members and a short price, so the text rarely regrows.
  constexpr std::size_t kFixedPart = 80;
  out.reserve(out.size() + item.code.size() + item.name.size() + kFixedPart);
  out.append("{\"code\":");
  AppendString(out, item.code);
  out.append(",\"name\":");
  AppendString(out, item.name);
  out.append(",\"price\":");
  if (item.price) {
    AppendJSON(*item.price, out);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

std::string WriteJSON(const Item& item) {
  std::string out;
  AppendJSON(item, out);
  return out;
}

}  // namespace catalogue::produce

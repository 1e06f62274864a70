#include "internal/produce/casemap.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace catalogue::produce {
namespace {

// Appends the mapping of text to out.
template <class AsciiMap, class CodePointMap>
void AppendMapped(std::string_view text, std::string& out, AsciiMap ascii, CodePointMap CodePoint) {
  // ASCII text, the common case, is mapped in place in one copy.
  const std::size_t base = out.size();
  out.append(text);
  const std::size_t length = text.size();
  std::size_t i = 0;
  for (; i < length && static_cast<std::uint8_t>(text[i]) < 0x80; ++i) {
    out[base + i] = ascii(text[i]);
  }
  if (i == length) return;
  out.resize(base + i);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < length) {
    if (bytes[i] < 0x80) {
      out.push_back(ascii(static_cast<char>(bytes[i])));
      ++i;
      continue;
    }
    std::size_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Ill-formed: keep the bytes U8_NEXT stepped over as they are.
      out.append(text.data() + start, i - start);
      continue;
    }
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, CodePoint(c));
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  }
}

// Function objects rather than functions, so that each mapping is its own
// instance of AppendMapped with the byte mapping inlined in its loop.
constexpr auto AsciiUpper = [](char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
};
constexpr auto AsciiLower = [](char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
};

UChar32 CodePointUpper(UChar32 c) { return u_toupper(c); }
UChar32 CodePointLower(UChar32 c) { return u_tolower(c); }

bool IsAscii(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
  return ascii;
}

}  // namespace

std::string ToUpper(std::string_view text) {
  std::string out;
  AppendMapped(text, out, AsciiUpper, CodePointUpper);
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  AppendLower(text, out);
  return out;
}

void AppendLower(std::string_view text, std::string& out) {
  AppendMapped(text, out, AsciiLower, CodePointLower);
}

void FoldCaseInto(std::string_view text, std::string& out) {
  if (!IsAscii(text)) {
    out = FoldCase(text);
    return;
  }
  out.clear();
  AppendLower(text, out);
}

std::string FoldCase(std::string_view text) {
  if (IsAscii(text)) return ToLower(text);
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return ToLower(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
      ucasemap_open(nullptr, U_FOLD_CASE_DEFAULT, &status), &ucasemap_close);
  if (U_FAILURE(status)) return ToLower(text);
  // A fold grows a code point's UTF-8 form by at most three times its length
  // (U+0390: 2 bytes to 6); one more byte leaves room for ICU's terminator.
  std::string out(text.size() * 3 + 1, '\0');
  const std::int32_t n =
      ucasemap_utf8FoldCase(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                            text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status) || n < 0 || static_cast<std::size_t>(n) > out.size()) return ToLower(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace catalogue::produce

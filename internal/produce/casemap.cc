#include "internal/produce/casemap.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace produce {
namespace {

template <class AsciiMap, class CodePointMap>
std::string MapCase(std::string_view text, AsciiMap ascii, CodePointMap CodePoint) {
  // ASCII text, the common case, is mapped in place in one copy.
  std::string out(text);
  const std::size_t length = text.size();
  std::size_t i = 0;
  for (; i < length && static_cast<std::uint8_t>(out[i]) < 0x80; ++i) out[i] = ascii(out[i]);
  if (i == length) return out;
  out.resize(i);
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
  return out;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ToUpper(std::string_view text) {
  return MapCase(text, AsciiUpper, [](UChar32 c) { return u_toupper(c); });
}

std::string ToLower(std::string_view text) {
  return MapCase(text, AsciiLower, [](UChar32 c) { return u_tolower(c); });
}

}  // namespace produce

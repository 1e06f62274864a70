/*
 * Turns setting texts into integers and booleans, and failures into errors that quote the text.
 * ParseInt takes off the sign, lets ParseMagnitude build an unsigned number, and only then applies
 * the signed range. Underscores are passed over while digits are read; UnderscoresOK judges their
 * places afterwards, on the text with its prefix.
 */
#include "internal/config/parse.h"

#include <limits>

#include "pkg/logging/format.h"

namespace catalogue::config {

namespace {

inline const errors::Error ErrSyntax{"invalid syntax"};
inline const errors::Error ErrRange{"value out of range"};

// Underscores stand only between digits, or between a base prefix and a
// digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1" passes.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // Refuses "_1", where nothing came before, and "1__2", where an underscore did.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The magnitude of an unsigned number with its base prefix; the reason when
// it is not one. Digits are read left to right and the first failure wins.
std::expected<std::uint64_t, errors::Error> ParseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(ErrSyntax);
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it: "0x" alone is read as octal and fails at the "x". "0" alone
    // leaves no digits and gives 0.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    const char lc = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a') + 10;
    } else {
      return std::unexpected(ErrSyntax);
    }
    if (d >= base) return std::unexpected(ErrSyntax);
    // Tests for overflow before it can happen. In base 10 with n = 1844674407370955161, a next
    // digit of 5 still fits and 6 does not.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      return std::unexpected(ErrRange);
    }
    n = n * base + d;
  }
  // Comes after the digits, so a number that is too large reports its range even when an
  // underscore is misplaced.
  if (underscores && !UnderscoresOK(whole)) return std::unexpected(ErrSyntax);
  return n;
}

errors::Error Parsing(std::string_view text, const errors::Error& reason) {
  return errors::Error("parsing " + logging::Quote(text) + ": " + reason.Message());
}

}  // namespace

errors::Result<std::int64_t> ParseInt(std::string_view text) {
  auto fail = [&](const errors::Error& reason) { return errors::Fail(Parsing(text, reason)); };
  std::string_view s = text;
  bool negative = false;
  // Only one sign is taken: "+-1" fails at the second, and "-" alone leaves an empty text, also a
  // syntax error.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(s);
  if (!magnitude) return fail(magnitude.error());
  constexpr auto kLimit = std::uint64_t{1} << 63;  // |min int64|
  // 9223372036854775808 is accepted after a minus and refused without one.
  if (negative ? *magnitude > kLimit : *magnitude >= kLimit) return fail(ErrRange);
  // Unsigned arithmetic keeps -2^63 exact; the conversion is modular.
  return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

errors::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  // The spellings are matched exactly, so "tRUE", "yes" and " true" end here.
  return errors::Fail(Parsing(text, ErrSyntax));
}

}  // namespace catalogue::config

/*
 * Turns named variables into a config through a Lookup, so the values need not come from the
 * process environment. load seeds that environment from the dotenv file before fillConfig reads
 * it, and an unset variable takes its default text. The port goes through parseInt, which strips
 * the sign and leaves prefix, digits and underscores to ParseMagnitude. A failure travels back as
 * an error text naming the variable, the field and the value.
 */
#include "cmd/api/env.h"

#include <cstdlib>
#include <limits>

#include "cmd/api/dotenv.h"
#include "internal/http/client_address.h"
#include "pkg/logging/format.h"

namespace api {

namespace {

inline const errors::Error ErrSyntax{"invalid syntax"};
inline const errors::Error ErrRange{"value out of range"};

// Underscores stand only between digits, or between a base prefix and a
// digit.
bool UnderscoresOK(std::string_view s) {
  // In "1__0" the second underscore finds '_' here and fails; in "0x_1f" the prefix counts as a
  // digit, so the underscore passes.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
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
    // A bare "0x" is too short to count as a prefix: it is read as octal and fails on the x. A
    // lone "0" has no digits left after the removal below and gives 0.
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
    // Tested before multiplying, because unsigned overflow would wrap silently. n * base + d fits
    // exactly when n <= (max - d) / base.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      return std::unexpected(ErrRange);
    }
    n = n * base + d;
  }
  // The loop skips underscores, so their placement is checked on the whole text, prefix included.
  // An out-of-range number has already returned by then, whatever its underscores.
  if (underscores && !UnderscoresOK(whole)) return std::unexpected(ErrSyntax);
  return n;
}

std::string TextSetting(const Lookup& lookup, const std::string& variable,
                        std::string_view fallback) {
  return lookup(variable).value_or(std::string(fallback));
}

errors::Result<std::int64_t> IntSetting(const Lookup& lookup, const std::string& variable,
                                        std::string_view field, std::string_view fallback) {
  // The fallback is for unset variables only: a set but empty one reaches parseInt as empty text
  // and fails as invalid syntax.
  const std::string text = lookup(variable).value_or(std::string(fallback));
  auto n = parseInt(text);
  if (!n) {
    return errors::Fail(errors::Error("load settings: " + variable + " (" + std::string(field) +
                                      "): cannot convert '" + text +
                                      "' to int: " + n.error().Message()));
  }
  return *n;
}

}  // namespace

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

errors::Result<std::int64_t> parseInt(std::string_view text) {
  auto fail = [&](const errors::Error& reason) {
    return errors::Fail(errors::Error("parsing " + logging::Quote(text) + ": " + reason.Message()));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(s);
  if (!magnitude) return fail(magnitude.error());
  constexpr auto kLimit = std::uint64_t{1} << 63;  // |min int64|
  // The negative side reaches one further: 9223372036854775808 passes with a minus sign and is out
  // of range without one.
  if (negative ? *magnitude > kLimit : *magnitude >= kLimit) return fail(ErrRange);
  // Unsigned arithmetic keeps -2^63 exact; the conversion is modular.
  return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

errors::Result<config> fillConfig(const Lookup& lookup) {
  config c;
  c.Env = TextSetting(lookup, "ENV", kDefaultEnv);
  auto port = IntSetting(lookup, "APIPORT", "APIPort", kDefaultAPIPort);
  if (!port) return errors::Fail(port.error());
  c.APIPort = *port;
  c.LogLevel = TextSetting(lookup, "LOGLEVEL", kDefaultLogLevel);
  c.TrustedProxies = TextSetting(lookup, "TRUSTEDPROXIES", http::kDefaultTrustedProxies);
  return c;
}

errors::Result<config> load() {
  (void)loadDotenv(kDotenvPath);
  return fillConfig(processEnv);
}

}  // namespace api

// Fuzzes the APIPORT integer conversion against a reference written from the
// accepted syntax: an optional sign, then decimal digits not starting with 0,
// or digits after 0x, 0o or 0b (either case), or octal digits after a leading
// 0; single underscores between digits or after the prefix; the value within
// the signed 64-bit range. The settings loader must fail or succeed with it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/config/parse.h"

using namespace catalogue;

namespace {

enum class Verdict { Value, OutOfRange, Invalid };

struct Reference {
  Verdict verdict;
  std::int64_t value = 0;
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Reference Convert(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {Verdict::Invalid};
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    base = p == 'x' || p == 'X' ? 16 : p == 'o' || p == 'O' ? 8 : p == 'b' || p == 'B' ? 2 : 8;
    prefixed = base != 8 || p == 'o' || p == 'O';
    if (prefixed) s.remove_prefix(2);
  } else if (s[0] == '0') {
    base = 8;
  }
  // Groups of digits between underscores: none may be empty, except a first
  // one right after a prefix.
  unsigned __int128 magnitude = 0;
  bool sawDigit = false;
  std::size_t group = 0;  // digits in the current group
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (group == 0 && !(prefixed && i == 0)) return {Verdict::Invalid};
      group = 0;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return {Verdict::Invalid};
    ++group;
    sawDigit = true;
    magnitude = magnitude * base + d;
    if (magnitude > (unsigned __int128){1} << 64) magnitude = (unsigned __int128){1} << 64;
  }
  if (!sawDigit || group == 0) return {Verdict::Invalid};
  const unsigned __int128 limit = (unsigned __int128){1} << 63;
  if (negative ? magnitude > limit : magnitude >= limit) return {Verdict::OutOfRange};
  const __int128 value = negative ? -static_cast<__int128>(magnitude) : magnitude;
  return {Verdict::Value, static_cast<std::int64_t>(value)};
}

bool EndsWith(const std::string& s, std::string_view tail) { return s.ends_with(tail); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Reference want = Convert(text);
  const auto got = config::ParseInt(text);
  switch (want.verdict) {
    case Verdict::Value:
      FUZZ_CHECK(got.has_value(), text + " -> " + (got ? "" : got.error().Message()));
      FUZZ_CHECK(*got == want.value,
                 text + " -> " + std::to_string(*got) + ", want " + std::to_string(want.value));
      break;
    case Verdict::OutOfRange:
      FUZZ_CHECK(!got.has_value(), text + " accepted as " + std::to_string(*got));
      FUZZ_CHECK(EndsWith(got.error().Message(), ": value out of range"), got.error().Message());
      break;
    case Verdict::Invalid:
      FUZZ_CHECK(!got.has_value(), text + " accepted as " + std::to_string(*got));
      FUZZ_CHECK(EndsWith(got.error().Message(), ": invalid syntax") ||
                     EndsWith(got.error().Message(), ": value out of range"),
                 got.error().Message());
      break;
  }
  if (!got) FUZZ_CHECK(got.error().Message().starts_with("parsing \""), got.error().Message());

  // The settings loader reads APIPORT through the same conversion.
  const auto cfg = config::Fill([&](const std::string& name) -> std::optional<std::string> {
    if (name == "APIPORT") return text;
    return std::nullopt;
  });
  FUZZ_CHECK(cfg.has_value() == got.has_value());
  if (cfg) {
    FUZZ_CHECK(cfg->api_port == *got);
  } else {
    const std::string& message = cfg.error().Message();
    FUZZ_CHECK(message.find("APIPORT") != std::string::npos, message);
    FUZZ_CHECK(message.find("'" + text + "'") != std::string::npos, message);
    FUZZ_CHECK(EndsWith(message, got.error().Message()), message);
  }
  return 0;
}

#include "pkg/logging/level.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <string>

#include "pkg/logging/format.h"

namespace catalogue::logging {

namespace {

// Simple (one-to-one) Unicode lower-casing; bytes that are not valid UTF-8
// are kept as they are.
std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.substr(start, i - start));
      continue;
    }
    std::array<std::uint8_t, U8_MAX_LENGTH> buf{};
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf.data(), n, u_tolower(c));
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

struct LevelNames {
  std::string_view name;      // in text lines and accepted by ParseLevel
  std::string_view terminal;  // shown on a terminal
  int colour;                 // ANSI SGR colour code
};

// Indexed by the level's number.
constexpr std::array<LevelNames, 7> kLevels{{
    {"panic", "PANI", 31},
    {"fatal", "FATA", 31},
    {"error", "ERRO", 31},
    {"warning", "WARN", 33},
    {"info", "INFO", 36},
    {"debug", "DEBU", 37},
    {"trace", "TRAC", 37},
}};

const LevelNames& Names(Level level) { return kLevels.at(static_cast<std::size_t>(level)); }

}  // namespace

std::string_view LevelName(Level level) { return Names(level).name; }
std::string_view TerminalName(Level level) { return Names(level).terminal; }
int ColourCode(Level level) { return Names(level).colour; }

errors::Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = ToLower(text);
  if (lower == "warn") return Level::Warning;
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (lower == kLevels[i].name) return static_cast<Level>(i);
  }
  return errors::Fail(errors::Error("not a valid level: " + Quote(text)));
}

}  // namespace catalogue::logging

/*
 * Turns log entries into finished lines in three layouts: key=value text, a coloured terminal line
 * and a plain dated line. The text layout puts its values through AppendValue, which falls back to
 * Quote when it meets a character outside the bare set. Quote and CharCount both step through text
 * with DecodeRune, so escaping and padding agree on where a character ends. The plain layout joins
 * a prefix and a message, its numbers made by DecimalText by way of AppendDecimal. LocalTime alone
 * depends on process state, the time zone.
 */
#include "pkg/logging/format.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "pkg/check/check.h"

namespace catalogue::logging {

namespace {

// One decoded character: its code point, or -1 for a byte that does not
// start a valid UTF-8 sequence, and the number of bytes it takes.
struct Rune {
  // U+FFFD when valid is false. Text may also hold a properly encoded U+FFFD, so callers must test
  // valid and not this value.
  char32_t value;
  bool valid;
  std::size_t width;
};

bool Continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Decodes the character at the start of s (not empty). Overlong forms,
// surrogates and values beyond U+10FFFF are invalid, one byte at a time.
Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, true, 1};
  const Rune invalid{0xFFFD, false, 1};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80. C2 A0 gives 2 <<
  // 6 | 0x20, which is U+00A0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !Continuation(at(1))) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), true, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range is narrowed for two lead bytes: after E0 anything below A0 would be
    // an overlong form of a value under U+0800, and after ED anything above 9F would land in the
    // surrogates D800 to DFFF.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !Continuation(at(1), lo, hi) || !Continuation(at(2))) return invalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), true,
            3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 followed by less than 90 would encode a value under U+10000, and F4 followed by more than
    // 8F one beyond U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !Continuation(at(1), lo, hi) || !Continuation(at(2)) ||
        !Continuation(at(3))) {
      return invalid;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            true, 4};
  }
  return invalid;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space; separators, controls, format characters and unassigned code points
// are not.
bool Printable(char32_t c) {
  // ICU puts the space among the separators, which the mask leaves out, so it is let through by
  // hand.
  if (c == U' ') return true;
  constexpr auto kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0;
}

void AppendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  const auto v = static_cast<std::uint32_t>(c);
  if (v < 0x20 || v == 0x7F) {
    out += fmt::format("\\x{:02x}", v);
  } else if (v < 0x10000) {
    out += fmt::format("\\u{:04x}", v);
  } else {
    out += fmt::format("\\U{:08x}", v);
  }
}

bool Bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return CivilTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(tm.tm_gmtoff)};
}

std::string RFC3339(const CivilTime& t) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.year, t.month, t.day,
                                t.hour, t.minute, t.second);
  const int offsetMinutes = t.utc_offset_seconds / 60;
  if (t.utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    const int abs = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    // The sign is taken from the offset and not from the hours, which are 0 for -1800 seconds: 30
    // minutes, written -00:30.
    out += fmt::format("{}{:02d}:{:02d}", t.utc_offset_seconds < 0 ? '-' : '+', abs / 60, abs % 60);
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    // The order of the tests matters: an invalid byte has no character to classify, and the quote
    // and backslash are printable, so they must be caught before the branch that copies.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (r.value == U'"' || r.value == U'\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (Printable(r.value)) {
      out.append(text.substr(0, r.width));
    } else {
      AppendEscaped(out, r.value);
    }
    text.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

// The whole value is scanned before anything is appended, so out never gets a bare beginning
// followed by quotes. An empty value appends nothing.
void AppendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!Bare(c)) {
      out += Quote(value);
      return;
    }
  }
  out.append(value);
}

std::size_t CharCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).width);
    ++n;
  }
  return n;
}

std::string FormatText(const Entry& e) {
  std::string line = "time=";
  AppendValue(line, RFC3339(e.time));
  line += " level=";
  AppendValue(line, LevelName(e.level));
  if (!e.message.empty()) {
    line += " msg=";
    AppendValue(line, e.message);
  }
  line += '\n';
  return line;
}

std::string FormatTerminal(const Entry& e) {
  std::string_view message = e.message;
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::size_t chars = CharCount(message);
  // Guarded because the subtraction is unsigned and would wrap for a message of more than 44
  // characters.
  const std::size_t padding = chars < 44 ? 44 - chars : 0;
  return fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {}{} \n", ColourCode(e.level),
                     TerminalName(e.level), e.elapsed_seconds, message, std::string(padding, ' '));
}

DecimalText::DecimalText(std::int64_t v, int width) {
  CHECK(width <= kMaxWidth, "a decimal wider than DecimalText holds");
  // The magnitude as unsigned, so the most negative value needs no special
  // case. Digits are written from the end backwards.
  std::uint64_t magnitude = static_cast<std::uint64_t>(v);
  // The sign takes one place of the width: -1 at width 3 becomes magnitude 1 at width 2, giving
  // -01.
  if (v < 0) {
    magnitude = ~magnitude + 1;
    --width;
  }
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* const end = text_ + sizeof text_;
  char* p = end;
  // Two digits per division: 12345 writes 45, then 23, and leaves 1 for the step after the loop.
  while (magnitude >= 100) {
    const auto pair = static_cast<std::size_t>(magnitude % 100) * 2;
    magnitude /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  if (magnitude >= 10) {
    const auto pair = static_cast<std::size_t>(magnitude) * 2;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  while (end - p < width) *--p = '0';
  if (v < 0) *--p = '-';
  begin_ = p;
}

void AppendDecimal(std::string& out, std::int64_t v, int width) {
  if (width > DecimalText::kMaxWidth) {
    // Wider than any line of ours asks for: pad first, then the narrow text.
    const DecimalText text(v);
    const std::string_view digits = text.View();
    // The sign goes in before the zeros: -7 at width 45 gives the sign, 43 zeros and the 7.
    if (v < 0) out += '-';
    const std::size_t len = digits.size() - (v < 0 ? 1 : 0);
    const auto want = static_cast<std::size_t>(v < 0 ? width - 1 : width);
    if (len < want) out.append(want - len, '0');
    out.append(digits.substr(v < 0 ? 1 : 0));
    return;
  }
  out.append(DecimalText(v, width).View());
}

void AppendPlain(std::string& out, const CivilTime& t, std::string_view message) {
  AppendPlainPrefix(out, t);
  AppendPlainMessage(out, message);
}

void AppendPlainMessage(std::string& out, std::string_view message) {
  out.append(message);
  // An empty message does not end with a line feed either, so it gets one.
  if (!message.ends_with('\n')) out += '\n';
}

void AppendPlainPrefix(std::string& out, const CivilTime& t) {
  struct Part {
    int value;
    int width;
    char after;
  };
  const Part parts[] = {{t.year, 4, '/'}, {t.month, 2, '/'},  {t.day, 2, ' '},
                        {t.hour, 2, ':'}, {t.minute, 2, ':'}, {t.second, 2, ' '}};
  for (const Part& p : parts) {
    AppendDecimal(out, p.value, p.width);
    out += p.after;
  }
}

std::string FormatPlain(const CivilTime& t, std::string_view message) {
  std::string line;
  // 20 characters of prefix for a four-digit year, and one for the line feed.
  line.reserve(21 + message.size());
  AppendPlain(line, t, message);
  return line;
}

}  // namespace catalogue::logging

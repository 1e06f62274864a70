// Line layouts of the loggers as pure functions of their inputs (time, level,
// message, whether the output is a terminal), so they can be checked without
// clocks or descriptors.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/logging/level.h"

namespace catalogue::logging {

// A wall-clock instant broken down in some time zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int utc_offset_seconds = 0;  // east of UTC is positive
};

// The instant in the process's local time zone.
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05+07:00" (offset minutes only).
std::string RFC3339(const CivilTime& t);

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t
// \v, \xhh for other control characters, DEL and bytes that are not valid
// UTF-8, \uhhhh or \Uhhhhhhhh for other unprintable characters. Printable
// characters, ASCII or not, stay as they are.
std::string Quote(std::string_view text);

// Appends value bare when it consists only of ASCII letters, digits and
// - . _ / @ ^ +, and quoted otherwise.
void AppendValue(std::string& out, std::string_view value);

// Number of characters in text, each byte that is not valid UTF-8 counting as
// one.
std::size_t CharCount(std::string_view text);

// One log entry, everything a line is made from.
struct Entry {
  CivilTime time;                // local time of the entry
  std::int64_t elapsed_seconds;  // whole seconds since the logging clock's origin
  Level level;
  std::string_view message;
};

// `time="..." level=info msg="..."` and a line feed; msg left out when empty.
std::string FormatText(const Entry& e);

// Colour, four-letter level, reset, "[0012]", a space, the message without
// one trailing line feed padded to 44 characters, a space and a line feed.
std::string FormatTerminal(const Entry& e);

// The layout the levelled logger uses for the given kind of output.
inline std::string FormatLine(const Entry& e, bool terminal) {
  return terminal ? FormatTerminal(e) : FormatText(e);
}

// Appends v in decimal, zero-padded after any sign to at least width
// characters: what fmt's "{:0<width>d}" writes, without the format parsing.
void AppendDecimal(std::string& out, std::int64_t v, int width = 0);

// The text AppendDecimal appends, held in the object itself (no
// allocation), for lines put together from pieces (AppendPieces). REQUIRES:
// width <= kMaxWidth.
class DecimalText {
 public:
  static constexpr int kMaxWidth = 40;

  explicit DecimalText(std::int64_t v, int width = 0);
  std::string_view View() const {
    return {begin_, static_cast<std::size_t>(text_ + sizeof text_ - begin_)};
  }

 private:
  char text_[kMaxWidth + 2];
  const char* begin_;
};

// Appends the pieces (anything a std::string_view is made from) in order;
// out grows at most once for all of them. Inline, so that the sizes of
// literal pieces are known where it is called.
template <class... Pieces>
void AppendPieces(std::string& out, const Pieces&... pieces) {
  const std::size_t at = out.size();
  const std::size_t total = at + (std::size_t{0} + ... + std::string_view(pieces).size());
  if (total > out.capacity()) out.reserve(std::max(total, 2 * out.capacity()));
  out.resize_and_overwrite(total, [&](char* p, std::size_t n) {
    p += at;
    [[maybe_unused]] auto put = [&p](std::string_view piece) {
      if (piece.empty()) return;  // its data may be null
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    (put(std::string_view(pieces)), ...);
    return n;
  });
}

// "YYYY/MM/DD HH:MM:SS message" with a line feed unless the message ends with
// one.
std::string FormatPlain(const CivilTime& t, std::string_view message);

// FormatPlain appended to out.
void AppendPlain(std::string& out, const CivilTime& t, std::string_view message);

// The "YYYY/MM/DD HH:MM:SS " that begins FormatPlain's line, appended to out.
void AppendPlainPrefix(std::string& out, const CivilTime& t);

// What follows the prefix in FormatPlain's line: the message, and a line feed
// unless it ends with one.
void AppendPlainMessage(std::string& out, std::string_view message);

}  // namespace catalogue::logging

#include "internal/http/duration.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace catalogue::http {

using namespace std::string_view_literals;
namespace {

// The text of one duration, at most about 30 characters, put together in
// place and appended to the line at once.
class Text {
 public:
  void operator+=(char c) { Append(&c, 1); }
  void operator+=(std::string_view s) { Append(s.data(), s.size()); }
  void append(const char* p, std::size_t n) { Append(p, n); }
  std::string_view View() const { return {data_, size_}; }

 private:
  void Append(const char* p, std::size_t n) {
    // Every piece of a duration's text is short; the bound is never reached.
    n = std::min(n, sizeof data_ - size_);
    std::copy_n(p, n, data_ + size_);
    size_ += n;
  }

  char data_[64];
  std::size_t size_ = 0;
};

// Appends v in decimal, zero-padded to at least width digits.
// Widths here are at most 9 (the digits of a second's fraction).
void AppendUnsigned(Text& out, std::uint64_t v, int width = 0) {
  char digits[24];
  char* const end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width && p > digits) *--p = '0';
  out.append(p, static_cast<std::size_t>(end - p));
}

// Appends whole.frac where frac is the last `digits` decimal digits of v,
// written without trailing zeros (and without the point when they are all
// zero).
void AppendFixed(Text& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  AppendUnsigned(out, v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  int width = digits;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  out += '.';
  AppendUnsigned(out, frac, width);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

namespace {

void WriteDuration(Text& out, std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) {
    out += "0s"sv;
    return;
  }
  // The magnitude as unsigned, so the most negative value needs no special
  // case.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = ~u + 1;
  }
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < 1'000) {
    AppendUnsigned(out, u);
    out += "ns"sv;
  } else if (u < 1'000'000) {
    AppendFixed(out, u, 3);
    out += "µs"sv;
  } else if (u < kSecond) {
    AppendFixed(out, u, 6);
    out += "ms"sv;
  } else {
    const std::uint64_t totalSeconds = u / kSecond;
    const std::uint64_t minutes = totalSeconds / 60;
    const std::uint64_t hours = minutes / 60;
    if (hours > 0) {
      AppendUnsigned(out, hours);
      out += 'h';
    }
    if (minutes > 0) {
      AppendUnsigned(out, minutes % 60);
      out += 'm';
    }
    AppendFixed(out, (totalSeconds % 60) * kSecond + u % kSecond, 9);
    out += 's';
  }
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  Text text;
  WriteDuration(text, d);
  out.append(text.View());
}

}  // namespace catalogue::http

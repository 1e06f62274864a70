#include "internal/http/duration.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace catalogue::http {

using namespace std::string_view_literals;
namespace {

// Appends v in decimal, zero-padded to at least width digits.
void AppendUnsigned(std::string& out, std::uint64_t v, int width = 0) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  const auto len = static_cast<int>(end - digits);
  if (len < width) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(digits, static_cast<std::size_t>(len));
}

// Appends whole.frac where frac is the last `digits` decimal digits of v,
// written without trailing zeros (and without the point when they are all
// zero).
void AppendFixed(std::string& out, std::uint64_t v, int digits) {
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

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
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

}  // namespace catalogue::http

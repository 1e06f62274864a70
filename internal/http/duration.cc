#include "internal/http/duration.h"

#include <cstdint>
#include <string>

namespace http {
namespace {

// Appends whole.frac where frac is the last `digits` decimal digits of v,
// written without trailing zeros (and without the point when they are all
// zero).
void AppendFixed(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  int width = digits;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  std::string text = std::to_string(frac);
  out += '.';
  out.append(static_cast<std::size_t>(width) - text.size(), '0');
  out += text;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so the most negative value needs no special
  // case.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = ~u + 1;
  }
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < 1'000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1'000'000) {
    AppendFixed(out, u, 3);
    out += "µs";
  } else if (u < kSecond) {
    AppendFixed(out, u, 6);
    out += "ms";
  } else {
    std::uint64_t totalSeconds = u / kSecond;
    std::uint64_t minutes = totalSeconds / 60;
    std::uint64_t hours = minutes / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (minutes > 0) out += std::to_string(minutes % 60) + "m";
    AppendFixed(out, (totalSeconds % 60) * kSecond + u % kSecond, 9);
    out += "s";
  }
  return out;
}

}  // namespace http

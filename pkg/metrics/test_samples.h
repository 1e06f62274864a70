// Reading samples back out of a rendering, for the tests.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace catalogue::metrics::testing {

// The value of the sample whose series (name and labels, as rendered) is
// given, or nullopt when the rendering has no such line.
inline std::optional<double> SampleValue(std::string_view text, std::string_view series) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      const std::string_view number = line.substr(series.size() + 1);
      double v = 0;
      const auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
      if (ec != std::errc() || stop != number.data() + number.size()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace catalogue::metrics::testing

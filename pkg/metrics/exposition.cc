/*
 * Writes numbers, label values and help texts in the text format and checks names against its
 * grammar. The append functions add to the end of the caller's string and never clear it, so a
 * line is built up by successive calls. Numbers go through std::to_chars, which ignores the
 * locale.
 */
#include "pkg/metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "pkg/check/check.h"

namespace catalogue::metrics {

namespace {

template <class T>
void AppendChars(std::string& out, T value, auto... format) {
  // 32 bytes are enough: a 64-bit integer takes at most 20 characters and a shortest double 24, as
  // in -2.2250738585072014e-308.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format...);
  CHECK(ec == std::errc(), "metrics: number does not fit its buffer");
  out.append(buf, end);
}

bool NameChar(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const bool digit = c >= '0' && c <= '9';
  return letter || (colon && c == ':') || (!first && digit);
}

bool ValidName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

}  // namespace

void AppendValue(std::string& out, std::uint64_t value) { AppendChars(out, value); }
void AppendValue(std::string& out, std::int64_t value) { AppendChars(out, value); }

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (constexpr double kExact = 9007199254740992.0;  // 2^53
             std::trunc(value) == value && std::fabs(value) <= kExact) {
    // The bound of 2^53 keeps the cast within range. 1e6 becomes 1000000 instead of 1e+06, and
    // -0.0 loses its sign.
    AppendChars(out, static_cast<std::int64_t>(value));
  } else {
    AppendChars(out, value, std::chars_format::general);
  }
}

// Other bytes, such as tabs and UTF-8 sequences, pass through unchanged.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// Quotes stay as they are, because a help text is not quoted.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }

bool ValidLabelName(std::string_view name) {
  return ValidName(name, false) && !name.starts_with("__");
}

}  // namespace catalogue::metrics

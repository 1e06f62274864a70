// Pieces of the Prometheus text exposition format 0.0.4: how numbers, label
// values and help texts are written, and which names are valid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace catalogue::metrics {

// The content type of a scrape answer in this format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Integers in decimal.
void AppendValue(std::string& out, std::uint64_t value);
void AppendValue(std::string& out, std::int64_t value);
// Doubles: integral values up to 2^53 in magnitude as integers; others in the
// shortest form that reads back as the same double (exponent only for very
// small or large magnitudes); "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double value);

// A label value between its quotes: backslash, double quote and line feed
// escaped.
void AppendLabelValue(std::string& out, std::string_view value);
// A HELP text: backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view help);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved).
bool ValidLabelName(std::string_view name);

}  // namespace catalogue::metrics

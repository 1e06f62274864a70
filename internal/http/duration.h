// Elapsed times in the standard duration notation of the request log.
#pragma once

#include <chrono>
#include <string>

namespace catalogue::http {

// The duration as a decimal number and unit: "950ns", "87.2µs", "1.503ms"
// below one second; hours, minutes and seconds above ("2.5s", "1m3.25s",
// "1h0m0s"). Fractions carry no trailing zeros; zero is "0s"; a negative
// duration gets a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// FormatDuration appended to out, without a string of its own.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace catalogue::http

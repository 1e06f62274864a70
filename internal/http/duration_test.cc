/*
 * Pins the text of durations through both entry points, FormatDuration and AppendDuration, with
 * one table of nanosecond counts.
 */
#include "internal/http/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace catalogue::http {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, Notation) {
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  // Neighbouring rows sit on either side of a unit change, and nothing is rounded up: 999'999'999
  // stays in ms. For 63'250'000'000 the 63 whole seconds split into 1m and 3 s, and the remaining
  // 250'000'000 ns become .25. The minimum's magnitude is one more than the maximum, hence the
  // final 8.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {950, "950ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'050, "1.05µs"},
      {87'200, "87.2µs"},
      {100'000, "100µs"},
      {999'999, "999.999µs"},
      {1'000'000, "1ms"},
      {1'000'001, "1.000001ms"},
      {1'503'000, "1.503ms"},
      {500'000'000, "500ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {5'000'000'000, "5s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {63'250'000'000, "1m3.25s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'600'000'000'001, "1h0m0.000000001s"},
      {90'061'000'000'000, "25h1m1s"},
      {-1'500'000'000, "-1.5s"},
      {-950, "-950ns"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns << "ns";
    // A line that already has text shows that appending keeps it.
    std::string line = "200 0B in ";
    AppendDuration(line, nanoseconds(c.ns));
    EXPECT_EQ(line, std::string("200 0B in ") + c.want) << c.ns << "ns, appended";
  }
}

}  // namespace
}  // namespace catalogue::http

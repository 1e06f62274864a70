/*
 * Pins down the exact text of numbers and escapes, and which names are accepted. Most tests walk a
 * table of inputs and expected results; one feeds random doubles through the writer and parses
 * them back.
 */
#include "pkg/metrics/exposition.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace catalogue::metrics {
namespace {

// Picks the AppendValue overload by the argument's type, so integer tests must pass exactly typed
// values.
template <class T>
std::string Text(T value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

// Covers both sides of each switch in notation: 2^53 is written as an integer while 2^54 gets an
// exponent, and 0.0001 stays plain while 1e-5 becomes 1e-05.
TEST(AppendValueTest, WritesDoublesAsTheFormatSpellsThem) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-3.0, "-3"},
      {1e6, "1000000"},
      {10.0, "10"},
      {9007199254740992.0, "9007199254740992"},  // 2^53, the last exact integer
      {18014398509481984.0, "1.8014398509481984e+16"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00025, "0.00025"},
      {1e-5, "1e-05"},
      {2.5, "2.5"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Text(c.in), c.want);
  }
}

TEST(AppendValueTest, DoublesReadBackAsTheSameValue) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns spread over all exponents, which random values from a numeric range
    // would not. Infinities and NaN are skipped, NaN because it never equals itself.
    const auto value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = Text(value);
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // The parser must use up the whole text, or trailing characters would go unnoticed.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    ASSERT_EQ(back, value) << text;
  }
}

// The extremes of both types would lose digits if they passed through a double.
TEST(AppendValueTest, WritesIntegersWhole) {
  EXPECT_EQ(Text(std::uint64_t{0}), "0");
  EXPECT_EQ(Text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

// The expected values are raw strings, so a backslash there is a real character: the line feed in
// "two\nlines" becomes a backslash and an n.
TEST(EscapingTest, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"/v1/produce/{code}", "/v1/produce/{code}"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The quoted case is what sets help texts apart from label values.
TEST(EscapingTest, HelpEscapesBackslashAndLineFeedButNotQuotes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Requests answered.", "Requests answered."},
      {R"(a\b)", R"(a\\b)"},
      {"one\ntwo", R"(one\ntwo)"},
      {R"("quoted")", R"("quoted")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendHelp(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Each name is tried under both rules. They differ on "ns:sub_metric", where only metrics allow
// the colon, and on "__reserved".
TEST(NamesTest, MetricAndLabelNamesFollowTheFormat) {
  const struct {
    const char* name;
    bool metric;
    bool label;
  } cases[] = {
      {"http_requests_total", true, true},
      {"_private", true, true},
      {"ns:sub_metric", true, false},
      {"__reserved", true, false},
      {"le", true, true},
      {"9lives", false, false},
      {"has-dash", false, false},
      {"has space", false, false},
      {"", false, false},
      {"a1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidMetricName(c.name), c.metric);
    EXPECT_EQ(ValidLabelName(c.name), c.label);
  }
}

}  // namespace
}  // namespace catalogue::metrics

/*
 * Checks ParseLevel with two tables: spellings that must give a level, and texts that must fail.
 * Matching is exact once letter case is folded, so a leading space, a trailing line feed, a plural
 * or a level's number is refused.
 */
#include "pkg/logging/level.h"

#include <gtest/gtest.h>

#include <string>

namespace catalogue::logging {
namespace {

TEST(ParseLevelTest, AcceptedNamesInAnyCase) {
  const struct {
    std::string text;
    Level want;
  } cases[] = {
      {"panic", Level::Panic},      {"FATAL", Level::Fatal},     {"Error", Level::Error},
      {"warn", Level::Warning},     {"WARNING", Level::Warning}, {"wArNiNg", Level::Warning},
      {"info", Level::Info},        {"DEBUG", Level::Debug},     {"trace", Level::Trace},
      {"\xc4\xb0NFO", Level::Info},  // U+0130 lower-cases to "i"
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseLevelTest, RejectsOtherTextsQuotingThem) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", R"(not a valid level: "")"},
      {"information", R"(not a valid level: "information")"},
      {" info", R"(not a valid level: " info")"},
      {"info\n", R"(not a valid level: "info\n")"},
      {"Warnings", R"(not a valid level: "Warnings")"},
      {"4", R"(not a valid level: "4")"},
      {"say \"x\"", R"(not a valid level: "say \"x\"")"},
      {"\xff", R"(not a valid level: "\xff")"},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // The whole message is compared, so the quoting is pinned too: the raw strings hold a
    // backslash and an n for a line feed, and \xff as four characters.
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace catalogue::logging

/*
 * Checks the dotenv parser on texts held in memory, and the loader on real files and the real
 * process environment. The parser tests are tables whose rows each go through ParseDotenv; a row
 * that must parse is compared as a whole map, so an extra variable fails it just as a wrong value
 * does. The loader tests share a fixture that makes a temporary directory for each test and unsets
 * a fixed list of variables before and after it, because the environment outlives a single test. A
 * test that uses another variable has to add it to that list.
 */
#include "internal/config/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace catalogue::config {
namespace {

using Vars = std::map<std::string, std::string>;

// One text that must parse, with the complete map it must give. All rows run in a single test, so
// name is what tells them apart in a failure message.
struct ParseCase {
  const char* name;
  std::string text;
  Vars want;
};

TEST(ParseDotenvTest, Variables) {
  // Some rows pin down an order of steps. In "A=1\nA=${A}2" the second value is expanded while the
  // map still holds "1", which gives "12"; in "D=[$D]" the name is not in the map yet, which gives
  // "[]". In C="end\" the outer quotes go before the escapes are read, so the backslash has no
  // character after it and stays.
  const ParseCase cases[] = {
      {"empty file", "", {}},
      {"plain lines", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"last line without line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"carriage return before line feed dropped", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"other carriage returns kept", "A=x\ry\nB=z\r", {{"A", "x\ry"}, {"B", "z\r"}}},
      {"blank and comment lines skipped", "\n   \n\t\n# comment\n  \t# A=1\nB=2\n", {{"B", "2"}}},
      {"later line replaces", "A=1\nA=2\n", {{"A", "2"}}},
      {"export prefix", "export A=1\nexportB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"colon separator", "A: 1\nB:2\n", {{"A", "1"}, {"B", "2"}}},
      {"colon before equals splits at colon", "A:B=C\n", {{"A", "B=C"}}},
      {"equals before colon splits at equals",
       "A=B:C\nURL=http://host:1/x\n",
       {{"A", "B:C"}, {"URL", "http://host:1/x"}}},
      {"first equals splits", "A=B=C\n", {{"A", "B=C"}}},
      {"spaces trimmed around key and value", "  A  =  x y  \n", {{"A", "x y"}}},
      {"tabs are not trimmed", "A\t=1\nB=\tx\n", {{"A\t", "1"}, {"B", "\tx"}}},
      {"empty value", "A=\nB=   \n", {{"A", ""}, {"B", ""}}},
      {"empty key", "=x\n", {{"", "x"}}},
      {"single quotes removed", "A='x y'\nB=''\n", {{"A", "x y"}, {"B", ""}}},
      {"double quotes removed", "A=\"x y\"\nB=\"\"\n", {{"A", "x y"}, {"B", ""}}},
      {"unmatched quotes kept",
       "A=\"x'\nB='x\nC=\"\nD=x\"\n",
       {{"A", "\"x'"}, {"B", "'x"}, {"C", "\""}, {"D", "x\""}}},
      {"comment after value",
       "A=x # note\nB=x#note\nC=#note\n",
       {{"A", "x"}, {"B", "x"}, {"C", ""}}},
      {"hash inside quotes kept",
       "A=\"x # y\" # note\nB='#'\nC=\"a#b#c\"\n",
       {{"A", "x # y"}, {"B", "#"}, {"C", "a#b#c"}}},
      {"escapes in double quotes",
       R"(A="a\nb\rc"
B="\q\"\\"
C="end\"
)",
       {{"A", "a\nb\rc"}, {"B", "q\"\\"}, {"C", "end\\"}}},
      {"no escapes outside double quotes",
       R"(A='a\nb'
B=a\nb
)",
       {{"A", R"(a\nb)"}, {"B", R"(a\nb)"}}},
      {"references to earlier lines",
       "A=1\nB=$A\nC=${A}x\nD=$(A)\nE=$A$A\nF=\"<$A>\"\n",
       {{"A", "1"}, {"B", "1"}, {"C", "1x"}, {"D", "1)"}, {"E", "11"}, {"F", "<1>"}}},
      {"references to later or unknown names are empty",
       "B=[$A]\nA=1\nC=[$NOPE]\nD=[$D]\n",
       {{"B", "[]"}, {"A", "1"}, {"C", "[]"}, {"D", "[]"}}},
      {"a reference to its own earlier value", "A=1\nA=${A}2\n", {{"A", "12"}}},
      {"escaped references keep the dollar",
       R"(A=1
B=\$A
C="\$A"
D=\${A}
)",
       {{"A", "1"}, {"B", "$A"}, {"C", "$A"}, {"D", "${A}"}}},
      {"no expansion in single quotes", "A=1\nB='$A'\n", {{"A", "1"}, {"B", "$A"}}},
      {"stretches without a name stay",
       "A=$\nB=${}\nC=$a\nD=x$-y\n",
       {{"A", "$"}, {"B", "${}"}, {"C", "$a"}, {"D", "x$-y"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    // Stops the whole table, since the next line dereferences the result. The message is evaluated
    // only on failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A good line before the bad one does not survive: the caller gets the error and no partial map.
// "A # =1" fails because the comment is cut before the separator is looked for, and "export"
// because the prefix is only dropped from a key already split off.
TEST(ParseDotenvTest, OneBadLineVoidsTheFile) {
  const struct {
    const char* name;
    std::string text;
    errors::Error want;
  } cases[] = {
      {"line without separator", "A=1\nJUST TEXT\nB=2\n", ErrDotenvNoSeparator},
      {"separator only inside the comment", "A # =1\n", ErrDotenvNoSeparator},
      {"export alone", "export\n", ErrDotenvNoSeparator},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error();
  }
}

// Tries both sides of the limit, 65536 and 65537 bytes, with each kind of line end.
TEST(ParseDotenvTest, LineLengthIncludesTheLineEnd) {
  const struct {
    std::size_t length;  // of the line "A=xxx...", its line end included
    std::string end;
    bool ok;
  } cases[] = {
      {65536, "\n", true},    {65537, "\n", false}, {65536, "\r\n", true},
      {65537, "\r\n", false}, {65536, "", true},    {65537, "", false},
  };
  for (const auto& c : cases) {
    // Takes off the two bytes of "A=" and the line end: 65536 with "\r\n" leaves 65532 times "x".
    const std::string value(c.length - 2 - c.end.size(), 'x');
    // Without a line end the line is the file's last.
    const std::string next = c.end.empty() ? "" : "C=2\n";
    // The line before puts the long one at offset 4, so the accepted rows also show that the limit
    // applies to a line and not to the text.
    auto got = ParseDotenv("B=1\nA=" + value + c.end + next);
    ASSERT_EQ(got.has_value(), c.ok) << c.length << " with end of " << c.end.size();
    if (c.ok) {
      EXPECT_EQ(got->at("A"), value);
    } else {
      EXPECT_EQ(got.error(), ErrDotenvLineTooLong);
    }
  }
  // Too long even when it would have been skipped as a comment.
  auto comment = ParseDotenv("#" + std::string(65536, 'x') + "\n");
  // With its "#" and line feed the line has 65538 bytes; the length is checked before the parser
  // decides whether to skip the line.
  ASSERT_FALSE(comment.has_value());
  EXPECT_EQ(comment.error(), ErrDotenvLineTooLong);
}

// Keeps an unset variable (nullopt) apart from one set to "", a difference the loader tests depend
// on. The text is copied because a later setenv or unsetenv may invalidate what getenv returned.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class LoadDotenvTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/dotenv_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A value inherited from the shell that started the tests would win over the file's and change
    // the results.
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the path is returned. Binary mode keeps line ends as given. A second call
  // in one test overwrites the first file.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/.env";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static constexpr const char* kNames[] = {"DOTENV_T_PRESET", "DOTENV_T_EMPTY", "DOTENV_T_NEW",
                                           "DOTENV_T_REF", "DOTENV_T_ENVONLY"};
  std::string dir_;
};

TEST_F(LoadDotenvTest, EnvironmentWinsEvenWhenEmpty) {
  ::setenv("DOTENV_T_PRESET", "from env", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  ::setenv("DOTENV_T_ENVONLY", "env only", 1);
  // The last line refers to a variable that is set in the environment but not defined in the file.
  const std::string path = Write(
      "DOTENV_T_PRESET=file\nDOTENV_T_EMPTY=file\nDOTENV_T_NEW=file\n"
      "DOTENV_T_REF=[$DOTENV_T_ENVONLY]\n");
  ASSERT_TRUE(LoadDotenv(path).has_value());
  EXPECT_EQ(Env("DOTENV_T_PRESET"), "from env");
  EXPECT_EQ(Env("DOTENV_T_EMPTY"), "");
  EXPECT_EQ(Env("DOTENV_T_NEW"), "file");
  EXPECT_EQ(Env("DOTENV_T_REF"), "[]");  // the environment is never consulted
}

TEST_F(LoadDotenvTest, NothingSetWhenTheFileFails) {
  // The first line is valid alone, so a loader that set variables while parsing would leave
  // DOTENV_T_NEW behind.
  const std::string malformed = Write("DOTENV_T_NEW=1\nno separator here\n");
  auto status = LoadDotenv(malformed);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ErrDotenvNoSeparator);
  EXPECT_EQ(Env("DOTENV_T_NEW"), std::nullopt);

  EXPECT_FALSE(LoadDotenv(dir_ + "/missing").has_value());
  // Unlike the missing file, a directory can be opened read-only; the failure comes from read.
  EXPECT_FALSE(LoadDotenv(dir_).has_value());  // a directory cannot be read
  EXPECT_EQ(Env("DOTENV_T_NEW"), std::nullopt);
}

}  // namespace
}  // namespace catalogue::config

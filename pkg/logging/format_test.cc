/*
 * Checks the exact bytes that the formatting functions produce, mostly by walking a table of
 * inputs and expected strings. Times are passed in as fixed values, so the expected lines do not
 * depend on a clock. The zone test is the exception in touching process state: it sets TZ and puts
 * it back before comparing. The expectations do not stop a test, so one failing row still lets the
 * later ones run.
 */
#include "pkg/logging/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace catalogue::logging {
namespace {

// Strings and not char pointers, so an input can hold a NUL byte. The AppendValue test uses the
// same pair, with want being what is appended.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  // The raw literals on the right show the escapes as they are printed. A NUL needs the explicit
  // length, or the string would end before it. In the truncated row, E2 asks for three bytes and
  // finds two, so it is escaped alone; 82 cannot start a character and is escaped next.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space: a separator
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space: a format character
      {"\xc2\x85", R"("\u0085")"},                   // a C1 control
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // unassigned
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\x80z", R"("\x80z")"},                        // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input: " << c.in;
  }
}

TEST(AppendValueTest, BareOnlyForTheSafeCharacters) {
  // The empty row shows the difference from Quote, which would write two quotes here. The space
  // and the equals sign have to be quoted because they separate fields and values in a text line.
  const QuoteCase cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"-._/@^+", "-._/@^+"},
      {"", ""},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a:b", R"("a:b")"},
      {"a,b", R"("a,b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"line\n", R"("line\n")"},
  };
  for (const auto& c : cases) {
    std::string out = "x=";
    AppendValue(out, c.in);
    EXPECT_EQ(out, "x=" + c.want) << "input: " << c.in;
  }
}

TEST(RFC3339Test, ZoneOffsets) {
  // 19800 seconds are 330 minutes, hence +05:30. At -1800 the hour is 0, so this row shows that
  // the minus sign does not get lost.
  const struct {
    int offset;
    std::string want;
  } cases[] = {
      {0, "2024-03-05T07:08:09Z"},          {3600, "2024-03-05T07:08:09+01:00"},
      {19800, "2024-03-05T07:08:09+05:30"}, {-28800, "2024-03-05T07:08:09-08:00"},
      {-1800, "2024-03-05T07:08:09-00:30"}, {-34200, "2024-03-05T07:08:09-09:30"},
  };
  for (const auto& c : cases) {
    const CivilTime t{2024, 3, 5, 7, 8, 9, c.offset};
    EXPECT_EQ(RFC3339(t), c.want) << "offset " << c.offset;
  }
}

TEST(LocalTimeTest, UsesTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned. After that, old
  // serves only to tell an unset TZ from a set one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-5:30", 1);  // five and a half hours east of UTC
  ::tzset();
  // One day, one hour, one minute and one second after the epoch: 01:01:01 UTC on 2 January,
  // 06:31:01 in this zone.
  const CivilTime t = LocalTime(std::chrono::system_clock::from_time_t(86400 + 3661));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(RFC3339(t), "1970-01-02T06:31:01+05:30");
}

TEST(CharCountTest, CountsCharactersNotBytes) {
  EXPECT_EQ(CharCount(""), 0u);
  EXPECT_EQ(CharCount("abc"), 3u);
  EXPECT_EQ(CharCount("caf\xc3\xa9"), 4u);
  EXPECT_EQ(CharCount("\xf0\x9f\x98\x80!"), 2u);
  EXPECT_EQ(CharCount("\xff\xfe"), 2u);
}

// Shared by the layout tests below. Its offset of one hour shows up as +01:00 in the text layout
// and not at all in the other two.
const CivilTime kTime{2024, 3, 5, 7, 8, 9, 3600};

TEST(FormatTextTest, Layout) {
  const struct {
    Level level;
    std::string message;
    std::string want;
  } cases[] = {
      {Level::Info, "starting server on port: 3000",
       "time=\"2024-03-05T07:08:09+01:00\" level=info msg=\"starting server on port: 3000\"\n"},
      {Level::Warning, "careful", "time=\"2024-03-05T07:08:09+01:00\" level=warning msg=careful\n"},
      {Level::Fatal, "", "time=\"2024-03-05T07:08:09+01:00\" level=fatal\n"},
      {Level::Error, "two\nlines\n",
       "time=\"2024-03-05T07:08:09+01:00\" level=error msg=\"two\\nlines\\n\"\n"},
      {Level::Panic, "p", "time=\"2024-03-05T07:08:09+01:00\" level=panic msg=p\n"},
      {Level::Debug, "d", "time=\"2024-03-05T07:08:09+01:00\" level=debug msg=d\n"},
      {Level::Trace, "t", "time=\"2024-03-05T07:08:09+01:00\" level=trace msg=t\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatText({kTime, 7, c.level, c.message}), c.want);
    EXPECT_EQ(FormatLine({kTime, 7, c.level, c.message}, false), c.want);
  }
}

TEST(FormatTerminalTest, Layout) {
  // Fills the four-letter messages up to 44 characters; the space before the line feed comes on
  // top of that.
  const std::string pad40(40, ' ');
  const std::string m44(44, 'm');
  const struct {
    Level level;
    std::int64_t elapsed;
    std::string message;
    std::string want;
  } cases[] = {
      {Level::Info, 0, "starting server on port: 3000",
       "\x1b[36mINFO\x1b[0m[0000] starting server on port: 3000" + std::string(15, ' ') + " \n"},
      {Level::Warning, 12, "warn", "\x1b[33mWARN\x1b[0m[0012] warn" + pad40 + " \n"},
      {Level::Error, 3, "oops", "\x1b[31mERRO\x1b[0m[0003] oops" + pad40 + " \n"},
      {Level::Fatal, 3, "oops", "\x1b[31mFATA\x1b[0m[0003] oops" + pad40 + " \n"},
      {Level::Panic, 3, "oops", "\x1b[31mPANI\x1b[0m[0003] oops" + pad40 + " \n"},
      {Level::Debug, 3, "oops", "\x1b[37mDEBU\x1b[0m[0003] oops" + pad40 + " \n"},
      {Level::Trace, 3, "oops", "\x1b[37mTRAC\x1b[0m[0003] oops" + pad40 + " \n"},
      {Level::Info, 123456, "x", "\x1b[36mINFO\x1b[0m[123456] x" + std::string(43, ' ') + " \n"},
      // Exactly 44 characters: no padding; longer: none either.
      {Level::Info, 1, m44, "\x1b[36mINFO\x1b[0m[0001] " + m44 + " \n"},
      {Level::Info, 1, m44 + "zz", "\x1b[36mINFO\x1b[0m[0001] " + m44 + "zz \n"},
      // One trailing line feed is dropped, a second one stays; never quoted.
      {Level::Info, 1, "a \"b\"\n",
       "\x1b[36mINFO\x1b[0m[0001] a \"b\"" + std::string(39, ' ') + " \n"},
      {Level::Info, 1, "a\n\n", "\x1b[36mINFO\x1b[0m[0001] a\n" + std::string(42, ' ') + " \n"},
      // Padding counts characters, not bytes.
      {Level::Info, 1, "caf\xc3\xa9", "\x1b[36mINFO\x1b[0m[0001] caf\xc3\xa9" + pad40 + " \n"},
      {Level::Info, 1, "", "\x1b[36mINFO\x1b[0m[0001] " + std::string(44, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTerminal({kTime, c.elapsed, c.level, c.message}), c.want) << c.message;
    EXPECT_EQ(FormatLine({kTime, c.elapsed, c.level, c.message}, true), c.want) << c.message;
  }
}

TEST(FormatPlainTest, Layout) {
  // A three-digit year to show the padding to four places, and an offset that must not shift the
  // hour or appear in the line.
  const CivilTime t{987, 12, 31, 23, 5, 0, -3600};
  EXPECT_EQ(FormatPlain(t, "starting server shutdown..."),
            "0987/12/31 23:05:00 starting server shutdown...\n");
  EXPECT_EQ(FormatPlain(kTime, "already ended\n"), "2024/03/05 07:08:09 already ended\n");
  EXPECT_EQ(FormatPlain(kTime, "not \"quoted\"\n\n"), "2024/03/05 07:08:09 not \"quoted\"\n\n");
  EXPECT_EQ(FormatPlain(kTime, ""), "2024/03/05 07:08:09 \n");

  std::string out = "kept ";
  AppendPlain(out, kTime, "appended");
  EXPECT_EQ(out, "kept 2024/03/05 07:08:09 appended\n");
}

TEST(AppendDecimalTest, MatchesZeroPaddedFormatting) {
  struct Case {
    std::int64_t v;
    int width;
  };
  // INT64_MIN has no positive counterpart in its type, so it tests the unsigned magnitude. Width
  // 40 is the last that DecimalText takes; 41 and 45 go through AppendDecimal's own padding. 10000
  // at width 4 must keep all five digits.
  const Case cases[] = {
      {0, 0},         {0, 3},          {7, 2},  {42, 2},  {123, 2},  {5, 6},     {999999, 6},
      {1000000, 6},   {-1, 3},         {-1, 0}, {-42, 2}, {-123, 6}, {10000, 4}, {INT64_MAX, 4},
      {INT64_MIN, 0}, {INT64_MIN, 25}, {0, 40}, {-3, 40}, {5, 41},   {-7, 45},   {INT64_MIN, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} width {}", c.v, c.width));
    std::string out = "x";
    AppendDecimal(out, c.v, c.width);
    const std::string want = fmt::format("{:0{}d}", c.v, c.width);
    EXPECT_EQ(out, "x" + want);
    if (c.width <= DecimalText::kMaxWidth) {
      EXPECT_EQ(DecimalText(c.v, c.width).View(), want);
    }
  }
}

TEST(AppendPiecesTest, AppendsEveryPieceInOrderBehindWhatIsThere) {
  const std::string longPiece(300, 'z');
  struct Case {
    std::string before;
    std::vector<std::string_view> pieces;
  };
  // The default string_view has a null data pointer, the case AppendPieces skips before memcpy.
  // The long piece brings the last row to 307 characters, which makes a short string grow.
  const Case cases[] = {
      {"", {}},
      {"kept", {}},
      {"", {"a", "", "bc"}},
      {"kept ", {std::string_view(), "x", longPiece, "y"}},
  };
  for (const Case& c : cases) {
    std::string want = c.before;
    for (std::string_view p : c.pieces) want += p;
    std::string out = c.before;
    // The number of arguments is fixed at compile time, so each row size needs its own call. The
    // default assumes four pieces: a row of another size needs a new case, since a shorter one
    // would be read past its end.
    switch (c.pieces.size()) {
      case 0:
        AppendPieces(out);
        break;
      case 3:
        AppendPieces(out, c.pieces[0], c.pieces[1], c.pieces[2]);
        break;
      default:
        AppendPieces(out, c.pieces[0], c.pieces[1], c.pieces[2], c.pieces[3]);
        break;
    }
    EXPECT_EQ(out, want) << c.before;
  }
}

}  // namespace
}  // namespace catalogue::logging

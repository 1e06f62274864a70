#include "internal/produce/casemap.h"

#include <gtest/gtest.h>

#include <string>

namespace catalogue::produce {
namespace {

struct CaseMapping {
  std::string text;
  std::string upper;
  std::string lower;
};

TEST(CaseMapTest, SimpleMappingsPerCodePoint) {
  const CaseMapping cases[] = {
      {"", "", ""},
      {"usd", "USD", "usd"},
      {"Apple-12_x", "APPLE-12_X", "apple-12_x"},
      {"stra\u00dfe", "STRA\u00dfE", "stra\u00dfe"},     // no simple upper form for sharp s
      {"\ufb01", "\ufb01", "\ufb01"},                    // nor for the fi ligature
      {"\u01c5", "\u01c4", "\u01c6"},                    // title-case digraph
      {"\u0131", "I", "\u0131"},                         // dotless i: two bytes to one
      {"\u0130", "\u0130", "i"},                         // capital I with dot above
      {"\u0250", "\u2c6f", "\u0250"},                    // two bytes to three
      {"\u212a", "\u212a", "k"},                         // Kelvin sign
      {"\u03a3\u03a3", "\u03a3\u03a3", "\u03c3\u03c3"},  // no final-sigma context
      {"\U00010400\U00010428", "\U00010400\U00010400", "\U00010428\U00010428"},
      {"\u4e2d\u6587", "\u4e2d\u6587", "\u4e2d\u6587"},
      {"a\xff"
       "b\xc3",
       "A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},  // ill-formed bytes kept
  };
  for (const CaseMapping& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToUpper(c.text), c.upper);
    EXPECT_EQ(ToLower(c.text), c.lower);
    // Appended after what a string holds, and folded into a string's room.
    std::string appended = "Pre";
    AppendLower(c.text, appended);
    EXPECT_EQ(appended, "Pre" + c.lower);
    std::string folded = "a text the fold replaces, longer than a short string";
    FoldCaseInto(c.text, folded);
    EXPECT_EQ(folded, FoldCase(c.text));
  }
}

TEST(CaseMapTest, FoldIntoExpandsAsFoldDoes) {
  std::string folded = "x";
  FoldCaseInto("Stra\u00dfe", folded);
  EXPECT_EQ(folded, "strasse");
  FoldCaseInto("APPLE", folded);
  EXPECT_EQ(folded, "apple");
}

}  // namespace
}  // namespace catalogue::produce

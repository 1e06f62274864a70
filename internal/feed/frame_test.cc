// The frames of the change feed: what each kind of change looks like on the
// wire, and which event ids a client may send back.
#include "internal/feed/frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace catalogue::feed {
namespace {

using Kind = produce::Change::Kind;

TEST(FrameTest, EachChangeIsOneEventOfItsKindWithItsData) {
  const std::string lettuce =
      R"({"code":"A12T-4GH7","name":"Lettuce","price":{"amount":346,"currency":"USD"}})";
  const struct {
    const char* name;
    produce::Change change;
    std::string frame;
  } kCases[] = {
      {"created carries the item",
       {Kind::kCreated, "a12t-4gh7", lettuce},
       "id: 7\nevent: created\ndata: " + lettuce + "\n\n"},
      {"updated carries the item",
       {Kind::kUpdated, "a12t-4gh7", lettuce},
       "id: 7\nevent: updated\ndata: " + lettuce + "\n\n"},
      {"deleted carries the code as stored",
       {Kind::kDeleted, "a12t-4gh7", "", lettuce},
       "id: 7\nevent: deleted\ndata: {\"code\":\"A12T-4GH7\"}\n\n"},
      {"a code with escapes keeps them",
       {Kind::kDeleted, "q\"1", "", R"({"code":"Q\"1","name":"x"})"},
       "id: 7\nevent: deleted\ndata: {\"code\":\"Q\\\"1\"}\n\n"},
      {"a code found past other members",
       {Kind::kDeleted, "b-1", "", R"({"name":"Kale","code":"B-1"})"},
       "id: 7\nevent: deleted\ndata: {\"code\":\"B-1\"}\n\n"},
      {"bytes without a code give the key",
       {Kind::kDeleted, "k<1>", "", "not json"},
       "id: 7\nevent: deleted\ndata: {\"code\":\"k\\u003c1\\u003e\"}\n\n"},
      {"<, > and & are escaped as in every answer",
       {Kind::kCreated, "a&b", R"({"code":"A&B","name":"<i>"})"},
       "id: 7\nevent: created\ndata: {\"code\":\"A\\u0026B\",\"name\":\"\\u003ci\\u003e\"}\n\n"},
      {"a line break in the bytes starts another data line",
       {Kind::kUpdated, "k", "{\"code\":\"K\",\r\n\"name\":\"N\"\n}"},
       "id: 7\nevent: updated\ndata: {\"code\":\"K\",\ndata: \"name\":\"N\"\ndata: }\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frame(7, c.change), c.frame);
  }
}

TEST(FrameTest, AResetNamesTheIdTheStreamGoesOnFrom) {
  EXPECT_EQ(ResetFrame(1042), "id: 1042\nevent: reset\ndata: {}\n\n");
  // The keep-alive carries no id field, so it leaves the position a client would resume from as it
  // was.
  EXPECT_EQ(kKeepAlive, ": keep-alive\n\n");
}

TEST(FrameTest, AnEventIDIsDecimalDigitsInTheUnsigned64BitRange) {
  // Leading zeros are accepted, so "007" is 7. Signs, spaces and letters are refused by the digit
  // check before any conversion; 18446744073709551616 passes that check, being all digits, and is
  // refused because it is one past the largest 64-bit value.
  const struct {
    const char* text;
    std::optional<std::uint64_t> id;
  } kCases[] = {
      {"0", 0},
      {"1042", 1042},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1-0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseEventID(c.text), c.id);
  }
}

}  // namespace
}  // namespace catalogue::feed

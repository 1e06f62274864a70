/*
 * Checks SwitchedPrimary against a table of hand-built replies, without a server or a connection.
 * Two rows yield an address; the others each break one condition, such as the name, the word
 * count, the port or the shape of the reply, and expect none.
 */
#include "pkg/redis/sentinel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace catalogue::redis {
namespace {

// Builds the three-element array in which a subscriber receives a published text.
Reply Message(std::string channel, std::string text) {
  return Reply::Array({Reply::String("message"), Reply::String(std::move(channel)),
                       Reply::String(std::move(text))});
}

// The confirmation row also has three elements, but its first is "subscribe" and its last an
// integer, so it is refused.
TEST(SwitchedPrimaryTest, ReadsTheNewPrimaryOfItsOwnNameOnly) {
  const struct {
    const char* name;
    Reply message;
    std::optional<Endpoint> want;
  } cases[] = {
      {"a switch of our primary",
       Message("+switch-master", "catalogue 10.0.0.1 6379 10.0.0.2 6380"),
       Endpoint{"10.0.0.2", 6380}},
      {"an IPv6 primary", Message("+switch-master", "catalogue ::1 1 fe80::2 7000"),
       Endpoint{"fe80::2", 7000}},
      {"another primary's switch", Message("+switch-master", "other 10.0.0.1 1 10.0.0.2 2"),
       std::nullopt},
      {"a name that only starts like ours",
       Message("+switch-master", "catalogue2 10.0.0.1 1 10.0.0.2 2"), std::nullopt},
      {"too few words", Message("+switch-master", "catalogue 10.0.0.1 1 10.0.0.2"), std::nullopt},
      {"too many words", Message("+switch-master", "catalogue a 1 b 2 c"), std::nullopt},
      {"a port out of range", Message("+switch-master", "catalogue a 1 b 65536"), std::nullopt},
      {"a port that is not a number", Message("+switch-master", "catalogue a 1 b 6x"),
       std::nullopt},
      {"the subscription's confirmation",
       Reply::Array(
           {Reply::String("subscribe"), Reply::String("+switch-master"), Reply::Integer(1)}),
       std::nullopt},
      {"not an array", Reply::String("catalogue a 1 b 2"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name asked for is the same in each row, so the message alone decides the outcome.
    EXPECT_EQ(SwitchedPrimary(c.message, "catalogue"), c.want);
  }
}

}  // namespace
}  // namespace catalogue::redis

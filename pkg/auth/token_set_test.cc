/*
 * Tests parsing, refusal, lookup and hashing of tokens, mostly through tables of named cases.
 * Accepted lists are judged by their size, refused ones by the exact message, the error code and
 * the absence of the token's text. Lookup is tried with near misses of listed tokens, and DigestOf
 * against a published value.
 */
#include "pkg/auth/token_set.h"

#include <gtest/gtest.h>

#include <string>

namespace catalogue::auth {
namespace {

// At 22 and 23 characters both tokens are valid, so in a mixed list the fault lies in the other
// piece.
const std::string kFirst = "first-token-0123456789";
const std::string kSecond = "second-token-abcdefghij";

TEST(TokenSetTest, ParsesListsOfValidTokens) {
  const struct {
    const char* name;
    std::string text;
    std::size_t size;
  } cases[] = {
      {"empty text, no tokens", "", 0},
      {"one token", kFirst, 1},
      {"two tokens", kFirst + "," + kSecond, 2},
      {"shortest token", std::string(kMinTokenLength, 'a'), 1},
      {"longest token", std::string(kMaxTokenLength, '~'), 1},
      {"every visible character", "!\"#$%&'()*+-./0123456789:;<=>?@AZ[\\]^_`az{|}~", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ParseTokenSet(c.text);
    // Stops here on failure, since the lines below dereference set.
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->Size(), c.size);
    EXPECT_EQ(set->Empty(), c.size == 0);
  }
}

TEST(TokenSetTest, RefusesBadTokensByPositionWithoutQuotingThem) {
  const std::string shortToken = "short-secret";  // 12 characters
  // This and the next two are 24 or 25 bytes long, so they pass the length check, which runs
  // first, and are refused for a character alone.
  const std::string spaced = "spaced secret 0123456789";
  const std::string control = "control\tsecret-0123456789";
  // Both trailing bytes lie above 0x7e.
  const std::string high = "high-secret-0123456789\xc3\xa9";
  const std::string longToken = std::string(kMaxTokenLength + 1, 'z');
  const struct {
    const char* name;
    std::string text;
    // Text the message must not contain; in the two cases with an empty piece it is the valid
    // token beside it.
    std::string secret;
    std::string want;
  } cases[] = {
      {"too short", shortToken, shortToken,
       "token 1 of 1 has 12 characters; a token has 16 to 256"},
      {"too long", longToken, longToken, "token 1 of 1 has 257 characters; a token has 16 to 256"},
      {"empty between commas", kFirst + ",," + kSecond, kFirst,
       "token 2 of 3 has 0 characters; a token has 16 to 256"},
      {"trailing comma", kFirst + ",", kFirst,
       "token 2 of 2 has 0 characters; a token has 16 to 256"},
      {"a space", kFirst + "," + spaced, spaced,
       "token 2 of 2 holds a character that is not visible ASCII"},
      {"a tab", control, control, "token 1 of 1 holds a character that is not visible ASCII"},
      {"beyond ASCII", high, high, "token 1 of 1 holds a character that is not visible ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ParseTokenSet(c.text);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message(), c.want);
    EXPECT_TRUE(errors::IsInvalidArgument(set.error()));
    EXPECT_EQ(set.error().Message().find(c.secret), std::string::npos);
  }
}

TEST(TokenSetTest, ContainsExactlyTheListedTokens) {
  auto set = ParseTokenSet(kFirst + "," + kSecond);
  ASSERT_TRUE(set);
  // Contains applies no length or character check: the empty text and the joined list are hashed
  // like any other and match no digest.
  const struct {
    const char* name;
    std::string presented;
    bool want;
  } cases[] = {
      {"the first", kFirst, true},
      {"the second", kSecond, true},
      {"a prefix of one", kFirst.substr(0, kFirst.size() - 1), false},
      {"one with a character more", kFirst + "0", false},
      {"another letter case", "FIRST-token-0123456789", false},
      {"both joined by the comma", kFirst + "," + kSecond, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set->Contains(c.presented), c.want);
  }
  // With no digests the comparison loop never runs, so the answer is false.
  EXPECT_FALSE(TokenSet().Contains(kFirst));
}

TEST(TokenSetTest, DigestIsSHA256) {
  // FIPS 180-2's example: SHA-256("abc").
  const TokenSet::Digest d = DigestOf("abc");
  std::string hex;
  // Two hex digits per byte, high half first: 0xba gives "b", then "a".
  for (std::uint8_t b : d) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace catalogue::auth

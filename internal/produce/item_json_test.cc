/*
 * Checks that item text decodes, fails or throws as the readers promise, and that written items
 * read back equal. One large table pairs bodies with an outcome; smaller tables pin which error is
 * reported, how amounts are truncated and the exact text written. The round-trip tests join the
 * two directions: random items go through the writer and the single-item reader one by one, then
 * their texts, joined into one array, go through the list reader. One random engine, passed by
 * reference, feeds the generators, so each draw depends on those before it.
 */
#include "internal/produce/item_json.h"
#include "internal/produce/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/produce/test_printing.h"

namespace catalogue::produce {
namespace {

// The amount expected for a number that, as a double, lies outside the signed 64-bit range on
// either side: 1e19 and -1e19 both give it. It is also an ordinary value, since
// -9223372036854775808 reads as itself.
constexpr std::int64_t kMinAmount = std::numeric_limits<std::int64_t>::min();

// The defaults make item("") an item with empty texts and no price, which is what a null element
// is expected to become.
Item item(std::string code, std::string name = "", std::optional<MoneyValue> price = {}) {
  return Item{std::move(code), std::move(name), std::move(price)};
}

// Inserts the price text unchecked, so that a price of the wrong kind can be tried too: "5" gives
// [{"code":"a","price":5}].
std::string ItemsBody(std::string_view priceJSON) {
  return std::string(R"([{"code":"a","price":)") + std::string(priceJSON) + "}]";
}

// Wraps `inner` in `depth` arrays: nested(2, "5") gives [[5]].
std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// DecodingError means an error in the returned result, Unwinds a PriceError leaving the reader as
// an exception. The two need different assertions, hence separate values.
enum class Outcome { Items, DecodingError, Unwinds };

struct DecodeCase {
  std::string name;
  std::string body;
  Outcome outcome;
  // Compared only when the outcome is Items. Left out there, it expects an empty list, as for "[]"
  // and a top-level null.
  std::vector<Item> items = {};
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The two depth cases lie on either side of the limit: the outer list and the object add two
// levels, so nested(9998) makes 10000, which decodes, and nested(9999) makes 10001, which is
// refused.
const std::vector<DecodeCase>& DecodeCases() {
  static const std::vector<DecodeCase> cases = {
      // Lists that decode.
      {"empty array", "[]", Outcome::Items},
      {"top-level null", " null\n", Outcome::Items},
      {"full items",
       R"([{"code":"a1","name":"Apple","price":{"amount":199,"currency":"usd"}},{"code":"B2"}])",
       Outcome::Items,
       {item("a1", "Apple", MoneyValue(199, "USD")), item("B2")}},
      {"whitespace between tokens",
       " [ { \"code\" : \"x\" ,\t\"price\" :\r\n{ \"currency\" : \"c\" , \"amount\" : 1 } } ] ",
       Outcome::Items,
       {item("x", "", MoneyValue(1, "C"))}},
      {"member names blind to ASCII case",
       R"([{"CODE":"c","Name":"n","pRICE":{"amount":5,"currency":"eur"}}])",
       Outcome::Items,
       {item("c", "n", MoneyValue(5, "EUR"))}},
      {"escaped member name",
       R"([{"\u0063ode":"c","na\u006De":"n"}])",
       Outcome::Items,
       {item("c", "n")}},
      {"non-ASCII letter does not match",
       R"([{"cod\u00e9":"x","code":"y"}])",
       Outcome::Items,
       {item("y")}},
      {"last duplicate wins",
       R"([{"code":"a","Code":"b","name":"1","NAME":"2"}])",
       Outcome::Items,
       {item("b", "2")}},
      {"later null price clears the price",
       R"([{"price":{"amount":1,"currency":"x"},"price":null}])",
       Outcome::Items,
       {item("")}},
      {"later price replaces null",
       R"([{"price":null,"Price":{"amount":2,"currency":"y"}}])",
       Outcome::Items,
       {item("", "", MoneyValue(2, "Y"))}},
      {"null members and element",
       R"([{"code":null,"name":null,"price":null},null])",
       Outcome::Items,
       {item(""), item("")}},
      {"unknown members are not interpreted",
       R"([{"extra":1e400,"code":"a","deep":{"price":{}},"list":[{"amount":"q"},5,"s"]}])",
       Outcome::Items,
       {item("a")}},
      {"exponent beyond int in an unknown member",
       R"([{"x":1e99999999999,"code":"1e99999999999"}])",
       Outcome::Items,
       {item("1e99999999999")}},
      {"price members beside amount and currency are ignored",
       R"([{"price":{"Amount":"s","amount":7,"currency":"gbp","note":[1,{"x":2.5}]}}])",
       Outcome::Items,
       {item("", "", MoneyValue(7, "GBP"))}},
      {"last amount in a price counts",
       R"([{"price":{"amount":"x","amount":3,"currency":null,"currency":"c"}}])",
       Outcome::Items,
       {item("", "", MoneyValue(3, "C"))}},
      {"currency upper-cased, any text, empty kept",
       R"([{"price":{"amount":1,"currency":"xyz"}},{"price":{"amount":1,"currency":""}},)"
       R"({"price":{"amount":1,"currency":"\u01c6\u00df"}}])",
       Outcome::Items,
       {item("", "", MoneyValue(1, "XYZ")), item("", "", MoneyValue(1, "")),
        item("", "", MoneyValue(1, "\u01c4\u00df"))}},
      {"nesting at the depth limit",
       "[{\"x\":" + nested(9998, "") + "}]",
       Outcome::Items,
       {item("")}},

      // Decoding errors: syntax first.
      {"empty body", "", Outcome::DecodingError},
      {"only whitespace", " \n\t", Outcome::DecodingError},
      {"unterminated array", "[{}", Outcome::DecodingError},
      {"text after the value", "[] x", Outcome::DecodingError},
      {"two values", "[][]", Outcome::DecodingError},
      {"bad literal", "[nul]", Outcome::DecodingError},
      {"trailing comma", R"([{"code":"a"},])", Outcome::DecodingError},
      {"comment", "/**/[]", Outcome::DecodingError},
      {"control character in a string", "[{\"code\":\"a\x01\"}]", Outcome::DecodingError},
      {"invalid UTF-8 in an unknown member", "[{\"x\":\"\xff\"}]", Outcome::DecodingError},
      {"overlong UTF-8", "[{\"code\":\"\xc0\xaf\"}]", Outcome::DecodingError},
      {"UTF-8 surrogate", "[{\"code\":\"\xed\xa0\x80\"}]", Outcome::DecodingError},
      {"lone surrogate escape", R"([{"code":"\ud800"}])", Outcome::DecodingError},
      {"nesting beyond the depth limit", "[{\"x\":" + nested(9999, "") + "}]",
       Outcome::DecodingError},
      {"leading zero", "[{\"x\":01}]", Outcome::DecodingError},

      // Decoding errors: shapes.
      {"top-level object", R"({"code":"a","price":{}})", Outcome::DecodingError},
      {"top-level string", R"("[]")", Outcome::DecodingError},
      {"top-level number", "5", Outcome::DecodingError},
      {"top-level true", "true", Outcome::DecodingError},
      {"number element", "[5]", Outcome::DecodingError},
      {"array element is skipped unread", R"([[{"price":{}}]])", Outcome::DecodingError},
      {"numeric code", R"([{"code":5,"name":"n"}])", Outcome::DecodingError},
      {"boolean name", R"([{"name":true}])", Outcome::DecodingError},
      {"object code is skipped unread", R"([{"code":{"price":{}}}])", Outcome::DecodingError},
      {"numeric price", ItemsBody("5"), Outcome::DecodingError},
      {"string price", ItemsBody(R"("5 usd")"), Outcome::DecodingError},
      {"true price", ItemsBody("true"), Outcome::DecodingError},
      {"false price", ItemsBody("false"), Outcome::DecodingError},
      {"array price", ItemsBody(R"([{"amount":1,"currency":"c"}])"), Outcome::DecodingError},
      {"1e400 in a price member", ItemsBody(R"({"amount":1,"currency":"c","x":1e400})"),
       Outcome::DecodingError},
      {"1e400 amount", ItemsBody(R"({"amount":1e400,"currency":"c"})"), Outcome::DecodingError},
      {"-1e400 amount", ItemsBody(R"({"amount":-1e400,"currency":"c"})"), Outcome::DecodingError},
      {"exponent beyond int as amount", ItemsBody(R"({"amount":1e99999999999,"currency":"c"})"),
       Outcome::DecodingError},
      {"out-of-range number nested in a price wins over a missing amount",
       ItemsBody(R"({"currency":"c","x":{"y":[1.8e308]}})"), Outcome::DecodingError},

      // Price failures that unwind.
      {"empty price object", ItemsBody("{}"), Outcome::Unwinds},
      {"Amount with a capital", ItemsBody(R"({"Amount":199,"currency":"usd"})"), Outcome::Unwinds},
      {"no currency", ItemsBody(R"({"amount":199})"), Outcome::Unwinds},
      {"amount as a string of digits", ItemsBody(R"({"amount":"199","currency":"usd"})"),
       Outcome::Unwinds},
      {"null amount", ItemsBody(R"({"amount":null,"currency":"usd"})"), Outcome::Unwinds},
      {"later null amount", ItemsBody(R"({"amount":1,"amount":null,"currency":"usd"})"),
       Outcome::Unwinds},
      {"object amount", ItemsBody(R"({"amount":{"v":1},"currency":"usd"})"), Outcome::Unwinds},
      {"numeric currency", ItemsBody(R"({"amount":1,"currency":5})"), Outcome::Unwinds},
      {"Currency with a capital", ItemsBody(R"({"amount":1,"Currency":"usd"})"), Outcome::Unwinds},

      // Which outcome wins.
      {"noted code error, then a failing price", R"([{"code":5},{"price":{"currency":"c"}}])",
       Outcome::Unwinds},
      {"noted element error, then a failing price", R"([7,{"price":{}}])", Outcome::Unwinds},
      {"numeric price stops before a failing price", R"([{"price":5},{"price":{}}])",
       Outcome::DecodingError},
      {"out-of-range price stops before a failing price",
       R"([{"price":{"amount":1e400,"currency":"c"}},{"price":{}}])", Outcome::DecodingError},
      {"failing price, then a numeric price", R"([{"price":{}},{"price":5}])", Outcome::Unwinds},
      {"text after a failing price", R"([{"price":{}}] x)", Outcome::DecodingError},
      {"bad literal after a failing price", R"([{"price":{}},nul])", Outcome::DecodingError},
      {"invalid UTF-8 after a failing price", "[{\"price\":{}},\"\xfe\"]", Outcome::DecodingError},
      {"unterminated after a failing price", R"([{"price":{}})", Outcome::DecodingError},
  };
  return cases;
}

TEST(DecodeItemsTest, BodiesGiveTheirOutcome) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Outcome::Items: {
        errors::Result<std::vector<Item>> got = DecodeItems(c.body);
        // ASSERT rather than EXPECT, because the next line dereferences the result. It ends the
        // whole test at the first body that fails to decode, while the EXPECT checks let the
        // remaining cases run.
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.items);
        break;
      }
      case Outcome::DecodingError: {
        errors::Result<std::vector<Item>> got = DecodeItems(c.body);
        // Checks only that the failure arrives as a result and not as an exception. Which error it
        // is belongs to ErrorsTellTheirCause.
        EXPECT_FALSE(got.has_value());
        break;
      }
      case Outcome::Unwinds:
        // An error result does not satisfy this check: the price failure has to leave DecodeItems
        // as a PriceError, even where an earlier element has already noted an ordinary error.
        EXPECT_THROW(DecodeItems(c.body), PriceError);
        break;
    }
  }
}

TEST(DecodeItemsTest, ErrorsTellTheirCause) {
  struct Case {
    std::string body;
    // A reference is enough, since the errors named in the table are namespace constants that
    // outlive it.
    const errors::Error& error;
  };
  const Case cases[] = {
      {R"({"code":"a"})", ErrNotList},
      {"[5]", ErrItemNotObject},
      {R"([{"code":5}])", ErrCodeNotString},
      {R"([{"name":[]}])", ErrNameNotString},
      {ItemsBody("5"), ErrPriceNotObject},
      {ItemsBody(R"({"amount":1,"currency":"c","x":1e400})"), ErrPriceNumberRange},
      // The first noted error is the one reported.
      {R"([{"name":1,"code":1}])", ErrNameNotString},
      // A stopping error is reported over an earlier noted one.
      {R"([{"code":1,"price":true}])", ErrPriceNotObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    errors::Result<std::vector<Item>> got = DecodeItems(c.body);
    ASSERT_FALSE(got.has_value());
    // These errors all carry kInvalidArgument, so a check of the code alone could not tell one
    // cause from another.
    EXPECT_EQ(got.error(), c.error) << got.error();
  }
}

// The position counts from zero: in "[{}] x" the array closes at byte 3, a space follows at byte
// 4, and the stray x is at byte 5.
TEST(DecodeItemsTest, SyntaxErrorsNameThePosition) {
  errors::Result<std::vector<Item>> got = DecodeItems("[{}] x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("byte 5"), std::string::npos) << got.error();
}

// A fraction is dropped toward zero, so -1.99 gives -1, not -2. A double holds 53 significant
// bits: 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
// 9007199254740992.
TEST(DecodeItemsTest, AmountsTruncateThroughADouble) {
  struct Case {
    // Kept as text so that the exact spelling, such as "-0" or "2.5E+1", reaches the reader.
    std::string amount;
    std::int64_t want;
  };
  const Case cases[] = {
      {"199", 199},
      {"1.99", 1},
      {"-1.99", -1},
      {"-0.5", 0},
      {"-0", 0},
      {"-250", -250},
      {"1e2", 100},
      {"2.5E+1", 25},
      {"1e-400", 0},  // underflows to zero, which is in range
      {"9007199254740993", 9007199254740992},
      {"-9007199254740993", -9007199254740992},
      {"9223372036854774784", 9223372036854774784},  // the largest double below 2^63
      {"-9223372036854775808", kMinAmount},
      {"9223372036854775807", kMinAmount},  // becomes 2^63 as a double
      {"18446744073709551615", kMinAmount},
      {"1e19", kMinAmount},
      {"-1e19", kMinAmount},
      {"1.7976931348623157e308", kMinAmount},
      {"123456789012345678901234567890", kMinAmount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    errors::Result<std::vector<Item>> got =
        DecodeItems(ItemsBody(R"({"amount":)" + c.amount + R"(,"currency":"c"})"));
    // An amount too large for 64 bits still decodes, as 1e19 shows; only one too large for a
    // double, such as 1e400, is an error.
    ASSERT_TRUE(got.has_value()) << got.error();
    // This and the next check guard the element and price access below, which would be undefined
    // on an empty list or a missing price.
    ASSERT_EQ(got->size(), 1u);
    ASSERT_TRUE((*got)[0].price.has_value());
    EXPECT_EQ((*got)[0].price->Amount(), c.want);
  }
}

TEST(DecodeItemsTest, PriceFailureDescribesItselfAndCarriesAStack) {
  try {
    // The amount is present and valid, so the message has to name the currency as the member at
    // fault.
    DecodeItems(ItemsBody(R"({"amount":1})"));
    // Reached only if nothing was thrown. FAIL also returns from the test, so the second half is
    // then not run.
    FAIL() << "no PriceError";
  } catch (const PriceError& e) {
    EXPECT_NE(std::string(e.what()).find("currency"), std::string::npos) << e.what();
    EXPECT_FALSE(e.Stack().empty());
  }
  // The mirror case: with the currency present, the message has to name the amount.
  try {
    DecodeItems(ItemsBody(R"({"currency":"c"})"));
    FAIL() << "no PriceError";
  } catch (const PriceError& e) {
    EXPECT_NE(std::string(e.what()).find("amount"), std::string::npos) << e.what();
  }
}

TEST(ReadJSONTest, ReadsOneItem) {
  struct Case {
    std::string json;
    bool ok;
    // What the target holds afterwards, checked for failed reads too.
    Item want;
  };
  const Case cases[] = {
      {R"({"code":"a","name":"b","price":{"amount":-3,"currency":"x"}})", true,
       item("a", "b", MoneyValue(-3, "X"))},
      {"null", true, item("")},
      {"[]", false, item("")},
      {"5", false, item("")},
      // Decoding stops at the price; what came before it is kept.
      {R"({"code":"a","price":5,"name":"b"})", false, item("a")},
      // A noted error lets decoding go on.
      {R"({"code":5,"name":"b"})", false, item("", "b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts each case with old contents, so that the comparison shows they are cleared. This
    // holds even for "[]" and "5", which are well-formed JSON but not items: they fail and still
    // leave an empty item.
    Item into = item("old", "old");
    errors::Status got = ReadJSON(c.json, into);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(into, c.want);
  }
}

// The code "new" stands before the stray x, yet must not reach the target, because the syntax of
// the whole text is checked before anything is stored.
TEST(ReadJSONTest, SyntaxErrorLeavesTheTargetAlone) {
  // The currency is already "C" once constructed, which is why the comparison below can spell it
  // that way.
  Item into = item("old", "name", MoneyValue(1, "c"));
  EXPECT_FALSE(ReadJSON(R"({"code":"new"} x)", into).has_value());
  EXPECT_EQ(into, item("old", "name", MoneyValue(1, "C")));
  // Without the trailing text the same kind of body is well-formed, so the reader gets as far as
  // the price and throws. What the target holds after that is not checked.
  EXPECT_THROW(ReadJSON(R"({"code":"new","price":{}})", into), PriceError);
}

std::string written(const Item& i) { return WriteJSON(i); }

TEST(WriteJSONTest, CompactMembersInOrder) {
  struct Case {
    Item item;
    std::string want;
  };
  // The control-character name is given its length, 10, because it contains a NUL that would
  // otherwise end it. DEL and the slash are expected unescaped. The literal "a\xff" is split from
  // "b\xc0" because b is a hex digit and would be read as part of the escape. The three bytes ED
  // A0 80, an encoded surrogate, become three U+FFFD, one per byte.
  const Case cases[] = {
      {item("a1", "Apple", MoneyValue(199, "usd")),
       R"({"code":"a1","name":"Apple","price":{"amount":199,"currency":"USD"}})"},
      {item("", ""), R"({"code":"","name":"","price":null})"},
      {item("x", "y", MoneyValue(kMinAmount, "")),
       R"({"code":"x","name":"y","price":{"amount":-9223372036854775808,"currency":""}})"},
      {item("x", "y", MoneyValue(0, "z")),
       R"({"code":"x","name":"y","price":{"amount":0,"currency":"Z"}})"},
      {item("q\"b\\s/", std::string("\n\t\b\f\r\x01\x1f\x7f\0e", 10)),
       R"({"code":"q\"b\\s/","name":"\n\t\b\f\r\u0001\u001f)"
       "\x7f"
       R"(\u0000e","price":null})"},
      {item("\u00e9\U0001F34E", "<&>\u2028"),
       "{\"code\":\"\u00e9\U0001F34E\",\"name\":\"<&>\u2028\",\"price\":null}"},
      // Bytes that are not UTF-8 become U+FFFD, so the text stays valid JSON.
      {item("a\xff"
            "b\xc0",
            "\xed\xa0\x80"),
       "{\"code\":\"a\uFFFDb\uFFFD\",\"name\":\"\uFFFD\uFFFD\uFFFD\",\"price\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(written(c.item), c.want);
  }
}

TEST(WriteJSONTest, Appends) {
  // Starts with text already in place, to show that both overloads add to the string and do not
  // replace it.
  std::string out = "[";
  AppendJSON(MoneyValue(-5, "ab"), out);
  EXPECT_EQ(out, R"([{"amount":-5,"currency":"AB"})");
  out.push_back(',');
  AppendJSON(item("c", "n"), out);
  EXPECT_EQ(out, R"([{"amount":-5,"currency":"AB"},{"code":"c","name":"n","price":null})");
}

// Random text mixing ASCII, the characters JSON must escape, and code points
// from every UTF-8 length (surrogates excluded).
std::string RandomText(std::mt19937_64& rng) {
  // Nine entries; the index drawn below runs from 0 to 8 and has to follow any change in their
  // number.
  static const char32_t kSpecial[] = {U'"', U'\\', U'/', 0x00, 0x01, U'\n', U'\t', 0x1f, 0x7f};
  // Counts code points, not bytes: 12 of them can take up to 48 bytes, and 0 gives an empty text.
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> kind(0, 4);
  std::string out;
  for (int n = length(rng); n > 0; --n) {
    char32_t c = 0;
    switch (kind(rng)) {
      case 0:
        c = std::uniform_int_distribution<char32_t>(0x20, 0x7e)(rng);
        break;
      case 1:
        c = kSpecial[std::uniform_int_distribution<std::size_t>(0, 8)(rng)];
        break;
      case 2:
        c = std::uniform_int_distribution<char32_t>(0x80, 0x7ff)(rng);
        break;
      case 3:
        // Draws again on a surrogate. Encoded, it would be ill-formed UTF-8, which the writer
        // replaces with U+FFFD, and the item would no longer read back equal.
        do {
          c = std::uniform_int_distribution<char32_t>(0x800, 0xffff)(rng);
        } while (c >= 0xd800 && c <= 0xdfff);
        break;
      default:
        c = std::uniform_int_distribution<char32_t>(0x10000, 0x10ffff)(rng);
    }
    // Encodes by hand: the lead byte marks the length and holds the top bits, and each later byte
    // holds six more. U+00E9 gives 0xc0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      // U+1F34E splits into 0, 0x1f, 0x0d and 0x0e, giving F0 9F 8D 8E.
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

Item RandomItem(std::mt19937_64& rng) {
  // 2^53, the bound up to which every integer is exact as a double. Since the reader passes
  // amounts through a double, a wider range would draw amounts that come back changed.
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  Item i{RandomText(rng), RandomText(rng), std::nullopt};
  // About one item in four has no price, so that the null form makes the round trip too.
  if (rng() % 4 != 0) {
    // The constructor upper-cases this random currency, and reading constructs the price again
    // from the upper-cased text. Equality therefore relies on upper-casing a second time changing
    // nothing.
    i.price.emplace(std::uniform_int_distribution<std::int64_t>(-kLimit, kLimit)(rng),
                    RandomText(rng));
  }
  return i;
}

TEST(RoundTripTest, WrittenItemsReadBackEqual) {
  // A new seed on each run, so different items are tried over time. The trace below puts it into
  // every failure message, where it is needed to repeat the run.
  const std::uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<Item> items;
  std::string body = "[";
  for (int n = 0; n < 2000; ++n) {
    Item original = RandomItem(rng);
    std::string text = written(original);
    Item back;
    errors::Status read = ReadJSON(text, back);
    ASSERT_TRUE(read.has_value()) << read.error() << " in " << text;
    ASSERT_EQ(back, original) << text;
    // The comma goes before each item but the first, since a trailing comma is a syntax error.
    if (n > 0) body.push_back(',');
    body += text;
    // Moved only after the comparison above, the last use of `original`. The list keeps the order
    // of the texts in `body`, which the final comparison depends on.
    items.push_back(std::move(original));
  }
  body.push_back(']');
  // Reads the same 2000 items as one body, so the list reader has to agree with the single-item
  // reader used in the loop.
  errors::Result<std::vector<Item>> decoded = DecodeItems(body);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, items);
}

TEST(RoundTripTest, AmountsAtTheLimits) {
  // The outermost amounts RandomItem can draw, which random drawing is unlikely to hit, with zero
  // and a small negative one.
  const std::int64_t amounts[] = {std::int64_t{1} << 53, -(std::int64_t{1} << 53), 0, -1};
  for (std::int64_t amount : amounts) {
    Item original = item("c", "n", MoneyValue(amount, "usd"));
    Item back;
    ASSERT_TRUE(ReadJSON(written(original), back).has_value());
    EXPECT_EQ(back, original);
  }
  // Beyond the signed range once it has passed through a double.
  Item back;
  // The writer puts out all 19 digits of INT64_MAX; the change comes in reading, where the nearest
  // double is 2^63, one more than the type can hold.
  ASSERT_TRUE(ReadJSON(written(item("c", "", MoneyValue(INT64_MAX, "x"))), back).has_value());
  EXPECT_EQ(back.price->Amount(), kMinAmount);
}

}  // namespace
}  // namespace catalogue::produce

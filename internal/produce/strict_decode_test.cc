// The strict decoding of a request body: exact integer amounts, addressable
// codes, three-letter currencies, and a report of every bad field.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"
#include "internal/produce/test_printing.h"

namespace catalogue::produce {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay outside the
// unnamed namespace below. Without it a failing comparison could not show errors by index, field
// and reason. An error about the whole body has no index and prints as index=none.
inline void PrintTo(const FieldError& e, std::ostream* os) {
  *os << "{index=" << (e.index ? std::to_string(*e.index) : "none") << " field=" << e.field
      << " reason=" << e.reason << "}";
}

namespace {

using Errors = std::vector<FieldError>;

// One item with the given price JSON.
std::string Priced(std::string_view price) {
  // The price text is pasted in unchecked, so a row can hold a price of any shape. Priced("{}")
  // gives [{"code":"c","price":{}}], and whatever is wrong with the price is therefore reported
  // for index 0.
  return std::string(R"([{"code":"c","price":)") + std::string(price) + "}]";
}

// One row of the table: a body with either the items it must give or the errors it must be refused
// with. A single bad field refuses the whole body, so a row never expects both.
struct Case {
  std::string name;
  std::string body;
  std::vector<Item> items;  // when errors is empty
  Errors errors;
};

TEST(DecodeItemsStrictTest, BodiesAndWhatTheyGive) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Taken from numeric_limits because C++ has no negative literals: 9223372036854775808 would have
  // to fit a signed type before the minus sign applied.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The longest code accepted. The refused row appends one more x to it, making 257 bytes.
  const std::string code256(256, 'x');
  const Case fixed[] = {
      {"empty array", "[]", {}, {}},
      {"full item",
       R"([{"code":"A1","name":"Apple","price":{"amount":199,"currency":"usd"}}])",
       {{"A1", "Apple", MoneyValue(199, "USD")}},
       {}},
      {"no price and null price",
       R"([{"code":"a"},{"code":"b","name":null,"price":null}])",
       {{"a", "", std::nullopt}, {"b", "", std::nullopt}},
       {}},
      {"item members blind to ASCII case, last of a name wins",
       R"([{"CODE":"x","Code":"y","price":{"amount":"1","amount":2,"currency":"eur"}}])",
       {{"y", "", MoneyValue(2, "EUR")}},
       {}},
      {"integer above 2^53 stays exact",
       Priced(R"({"amount":9007199254740993,"currency":"USD"})"),
       {{"c", "", MoneyValue(9007199254740993, "USD")}},
       {}},
      {"largest and smallest amounts",
       R"([{"code":"a","price":{"amount":9223372036854775807,"currency":"USD"}},)"
       R"({"code":"b","price":{"amount":-9223372036854775808,"currency":"USD"}}])",
       {{"a", "", MoneyValue(kMax, "USD")}, {"b", "", MoneyValue(kMin, "USD")}},
       {}},
      {"minus zero is zero",
       Priced(R"({"amount":-0,"currency":"USD"})"),
       {{"c", "", MoneyValue(0, "USD")}},
       {}},
      {"unknown members skipped unread",
       R"([{"code":"a","x":[1e400,{"y":null}],"price":{"amount":1,"currency":"USD","z":1e400}}])",
       {{"a", "", MoneyValue(1, "USD")}},
       {}},
      {"code of 256 bytes",
       R"([{"code":")" + code256 + R"("}])",
       {{code256, "", std::nullopt}},
       {}},
      {"code beyond ASCII",
       R"([{"code":"\u00e9\u00a0"}])",
       {{"\xC3\xA9\xC2\xA0", "", std::nullopt}},
       {}},

      {"null body", "null", {}, {{std::nullopt, "", "not an array"}}},
      {"object body", R"({"code":"a"})", {}, {{std::nullopt, "", "not an array"}}},
      {"number body", "12", {}, {{std::nullopt, "", "not an array"}}},
      {"empty body", "", {}, {{std::nullopt, "", "invalid JSON at byte 0: incomplete JSON"}}},
      {"text after the array",
       "[] x",
       {},
       {{std::nullopt, "", "invalid JSON at byte 3: text after the value"}}},
      {"elements that are not objects",
       R"([null,1,"a",[{"code":5}],{"code":"ok"}])",
       {},
       {{0, "", "not an object"},
        {1, "", "not an object"},
        {2, "", "not an object"},
        {3, "", "not an object"}}},
      {"empty price",
       Priced("{}"),
       {},
       {{0, "price.amount", "missing"}, {0, "price.currency", "missing"}}},
      {"null members of a price",
       Priced(R"({"amount":null,"currency":null})"),
       {},
       {{0, "price.amount", "missing"}, {0, "price.currency", "missing"}}},
      {"currency not three letters",
       R"([{"code":"a","price":{"amount":1,"currency":"US"}},)"
       R"({"code":"b","price":{"amount":1,"currency":"USD1"}},)"
       R"({"code":"c","price":{"amount":1,"currency":"U$D"}},)"
       R"({"code":"d","price":{"amount":1,"currency":"\u00c9UR"}}])",
       {},
       {{0, "price.currency", "not three ASCII letters"},
        {1, "price.currency", "not three ASCII letters"},
        {2, "price.currency", "not three ASCII letters"},
        {3, "price.currency", "not three ASCII letters"}}},
      {"price of the wrong type",
       R"([{"code":"a","price":5},{"code":"b","price":[]}])",
       {},
       {{0, "price", "not an object"}, {1, "price", "not an object"}}},
      {"codes that cannot be stored",
       R"([{},{"code":null},{"code":7},{"code":""},{"code":")" + code256 +
           R"(x"},)"
           R"({"code":"a\tb"},{"code":"a\u007fb"},{"code":"a\u0085b"}])",
       {},
       {{0, "code", "missing"},
        {1, "code", "missing"},
        {2, "code", "not a string"},
        {3, "code", "empty"},
        {4, "code", "longer than 256 bytes"},
        {5, "code", "holds a control character"},
        {6, "code", "holds a control character"},
        {7, "code", "holds a control character"}}},
      {"a refused price stays refused whatever follows",
       R"([{"code":"a","price":{"amount":"1","currency":"usd"},"price":null},)"
       R"({"code":"b","price":5,"price":{"amount":1,"currency":"usd"}},)"
       R"({"code":"c","price":{"amount":1,"currency":"usd"},"price":{"amount":2}}])",
       {},
       {{0, "price.amount", "not an integer"},
        {1, "price", "not an object"},
        {2, "price.currency", "missing"}}},
      {"a later good price replaces a good one, null removes it, a null code or name changes "
       "nothing",
       R"([{"code":"a","price":{"amount":1,"currency":"usd"},"price":{"amount":2,"currency":"eur"}},)"
       R"({"code":"b","price":{"amount":1,"currency":"usd"},"price":null},)"
       R"({"code":"c","code":null,"name":"n","name":null}])",
       {{"a", "", MoneyValue(2, "EUR")}, {"b", "", std::nullopt}, {"c", "n", std::nullopt}},
       {}},
      {"a code of the wrong kind stays wrong",
       R"([{"code":5,"code":"x"}])",
       {},
       {{0, "code", "not a string"}}},
      {"name of the wrong type",
       R"([{"code":"a","name":["n"]}])",
       {},
       {{0, "name", "not a string"}}},
      {"every field of an item and the items after it",
       R"([{"code":"ok","price":{"amount":1,"currency":"USD"}},)"
       R"({"code":1,"name":2,"price":{"amount":0.5,"currency":"dollars"}},{"code":""}])",
       {},
       {{1, "code", "not a string"},
        {1, "name", "not a string"},
        {1, "price.amount", "not an integer"},
        {1, "price.currency", "not three ASCII letters"},
        {2, "code", "empty"}}},
  };
  // One item whose price holds exactly one problem.
  struct PriceProblem {
    std::string name;
    // The whole price value as raw JSON, handed to Priced.
    std::string price;
    // The path from the item down, such as price.amount, compared as a whole string.
    std::string field;
    std::string reason;
  };
  // The spelling of an amount decides, not its value: 1e2 equals 100 and is still refused. The two
  // range rows lie exactly one past each end of the signed 64-bit range. Member names inside a
  // price are matched by exact case, unlike those of the item, so "Amount" counts as missing.
  const PriceProblem priceProblems[] = {
      {"fraction", R"({"amount":3.46,"currency":"USD"})", "price.amount", "not an integer"},
      {"exponent", R"({"amount":1e2,"currency":"USD"})", "price.amount", "not an integer"},
      {"huge exponent", R"({"amount":1e99999999999,"currency":"USD"})", "price.amount",
       "not an integer"},
      {"above the range", R"({"amount":9223372036854775808,"currency":"USD"})", "price.amount",
       "out of the signed 64-bit range"},
      {"below the range", R"({"amount":-9223372036854775809,"currency":"USD"})", "price.amount",
       "out of the signed 64-bit range"},
      {"far beyond the range", R"({"amount":123456789012345678901234567890,"currency":"USD"})",
       "price.amount", "out of the signed 64-bit range"},
      {"string amount", R"({"amount":"346","currency":"USD"})", "price.amount", "not an integer"},
      {"object amount", R"({"amount":{"v":1},"currency":"USD"})", "price.amount", "not an integer"},
      {"amount in other letter case is missing", R"({"Amount":1,"currency":"USD"})", "price.amount",
       "missing"},
      {"currency of the wrong type", R"({"amount":1,"currency":840})", "price.currency",
       "not a string"},
  };
  // Copied into a vector so that the price problems can be appended and go through the same
  // checks.
  std::vector<Case> cases(std::begin(fixed), std::end(fixed));
  for (const PriceProblem& p : priceProblems) {
    // The index is 0 because Priced builds a single item, and the items stay empty because an
    // error is expected.
    cases.push_back({p.name, Priced(p.price), {}, {{0, p.field, p.reason}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictItems got = DecodeItemsStrict(c.body);
    // The expected errors choose the branch, not the expected items: the empty array succeeds with
    // no items at all.
    if (c.errors.empty()) {
      // An ASSERT, since the next line dereferences the result and needs a value there. A failure
      // here also ends the test, leaving later rows unrun.
      ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(got.error());
      EXPECT_EQ(*got, c.items);
    } else {
      ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(*got);
      // Compares whole vectors, so the number and the order of the errors matter too: by item, and
      // within an item code, name, amount, currency.
      EXPECT_EQ(got.error(), c.errors);
    }
  }
}

// The body holds 151 problems, 150 empty codes and a number in place of an object. Only the first
// kMaxFieldErrors may come back, in body order.
TEST(DecodeItemsStrictTest, ReportsAtMostAHundredProblems) {
  std::string body = "[";
  for (int i = 0; i < 150; ++i) body += R"({"code":""},)";
  // Each item above ends in a comma, so a last element is needed to keep the JSON valid. A syntax
  // error would give a different report.
  body += "1]";
  StrictItems got = DecodeItemsStrict(body);
  ASSERT_FALSE(got.has_value());
  // Must stop the test on a mismatch, as the loop below indexes up to this size.
  ASSERT_EQ(got.error().size(), kMaxFieldErrors);
  for (std::size_t i = 0; i < kMaxFieldErrors; ++i) {
    EXPECT_EQ(got.error()[i], (FieldError{i, "code", "empty"}));
  }
}

// Decodes each amount, then writes the item back and compares the text, so a digit lost in either
// direction shows.
TEST(DecodeItemsStrictTest, ExactAmountsRoundTripThroughTheStoredText) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Around each power of two and ten, where a double loses integers.
  std::vector<std::int64_t> amounts = {0, 1, -1, kMax, kMin, kMax - 1, kMin + 1};
  // Stops at bit 62, because 2^63 does not fit a signed 64-bit integer. The largest value added is
  // 2^62 + 1. Bit 1 gives 1, 2, 3, -3, -2 and -1.
  for (int bit = 1; bit < 63; ++bit) {
    const std::int64_t p = std::int64_t{1} << bit;
    for (std::int64_t a : {p - 1, p, p + 1, -p - 1, -p, -p + 1}) amounts.push_back(a);
  }
  // Testing against kMax / 10 keeps the multiplication from overflowing. The last p used is 10^17;
  // the step to 10^18 still fits and then ends the loop.
  for (std::int64_t p = 10; p <= kMax / 10; p *= 10) {
    for (std::int64_t a : {p - 1, p + 1, -p + 1, -p - 1}) amounts.push_back(a);
  }
  for (std::int64_t amount : amounts) {
    SCOPED_TRACE(amount);
    const std::string text = std::to_string(amount);
    StrictItems got = DecodeItemsStrict(Priced(R"({"amount":)" + text + R"(,"currency":"usd"})"));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    // The price is optional, so it must be present before the arrow below may be used.
    ASSERT_TRUE((*got)[0].price);
    EXPECT_EQ((*got)[0].price->Amount(), amount);
    // The output is not the input echoed: the currency comes back in upper case and the absent
    // name as an empty string.
    EXPECT_EQ(WriteJSON((*got)[0]),
              R"({"code":"c","name":"","price":{"amount":)" + text + R"(,"currency":"USD"}})");
  }
}

}  // namespace
}  // namespace catalogue::produce

#include "internal/produce/plain_batch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/produce/casemap.h"
#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"
#include "internal/produce/produce.h"

namespace catalogue::produce {
namespace {

using PlainEntries = std::vector<std::pair<std::string, std::string>>;

PlainEntries EntriesOf(const ItemBatch& batch) {
  PlainEntries entries;
  for (std::size_t i = 0; i < batch.Size(); ++i) {
    entries.emplace_back(std::string(batch[i].key), std::string(batch[i].bytes));
  }
  return entries;
}

// What the full decoding makes of a body: each item's key and stored text,
// or none when it refuses the body.
std::optional<PlainEntries> FullyDecoded(std::string_view body) {
  try {
    errors::Result<std::vector<Item>> items = DecodeItems(body);
    if (!items) return std::nullopt;
    PlainEntries entries;
    for (const Item& item : *items) entries.emplace_back(ToLower(item.code), WriteJSON(item));
    return entries;
  } catch (const PriceError&) {
    return std::nullopt;
  }
}

struct PlainCase {
  std::string_view body;
  bool plain;  // whether the quick reading takes it
};

// Bodies of the plain shape and bodies just outside it: what the quick
// reading takes it gives as the full decoding does, and what it declines
// the full decoding still reads (or refuses) by its own rules.
constexpr PlainCase kPlainCases[] = {
    {R"([])", true},
    {" \t\r\n[ \n] \n", true},
    {R"([{"code":"A1","name":"Kale","price":{"amount":199,"currency":"usd"}}])", true},
    {R"([{"code":"m12345-1-1000000","name":"Bench item","price":{"amount":199,"currency":"usd"}},)"
     R"({"code":"m12345-1-1000001","name":"Bench item","price":{"amount":199,"currency":"usd"}}])",
     true},
    {"[ { \"code\" : \"a\" ,\n\t\"name\" : \"b\" , \"price\" : { \"amount\" : -7 , \"currency\" : "
     "\"uSd\" } } ]",
     true},
    {R"([{"CODE":"AbC","Name":"x","PRICE":null}])", true},
    {R"([{"price":{"amount":0,"currency":"eur"},"name":"n","code":"Z"}])", true},
    {R"([{"code":"a","price":{"amount":-0,"currency":"usd"}}])", true},
    {R"([{"code":"a","price":{"amount":999999999999999,"currency":"usd"}}])", true},
    {R"([{"code":"a","price":{"amount":-999999999999999,"currency":""}}])", true},
    {R"([{"code":null,"name":null},{},{"name":"only a name"}])", true},
    {R"([{"code":" !#$%&'()*+,-./:;<=>?@[]^_`{|}~"}])", true},
    {R"([{"code":"a","price":{"amount":1,"currency":"toolong"}}])", true},
    // Well-formed UTF-8 in codes and names, at the edges of each length:
    // U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF.
    {"[{\"code\":\"CAF\xC3\x89\",\"name\":\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\"}]", true},
    {"[{\"code\":\"\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"}]", true},
    // Upper-case letters beyond ASCII whose lower case differs in length.
    {"[{\"code\":\"\xC8\xBA-\xE1\xBA\x9E-K\xE2\x84\xAA\",\"name\":\"\xC3\x84pfel\"}]", true},
    {"[{\"code\":\"a-long-code-with-\xC3\xA9-past-sixteen-bytes\",\"name\":\"x\"}]", true},
    // Declined, the full decoding reads them.
    {R"(null)", false},
    {R"([null])", false},
    {R"([{"code":"a","price":{"amount":1000000000000000,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":9223372036854775808,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":-99999999999999999999999,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":1.5,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":1e2,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":01,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"currency":"usd","amount":1}}])", false},
    {R"([{"code":"a","price":{"Amount":1,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":1,"currency":"usd","x":1}}])", false},
    {R"([{"code":"a","code":"b"}])", false},
    {R"([{"code":"a","CODE":"b"}])", false},
    {R"([{"code":"a","extra":1}])", false},
    {R"([{"code":"caf\u00e9"}])", false},
    {"[{\"code\":\"tab\there\"}]", false},
    // Not well-formed UTF-8: the full decoding refuses it.
    {"[{\"code\":\"\xC0\xAF\"}]", false},          // overlong
    {"[{\"code\":\"\xE0\x9F\xBF\"}]", false},      // overlong
    {"[{\"code\":\"\xED\xA0\x80\"}]", false},      // a surrogate
    {"[{\"code\":\"\xF4\x90\x80\x80\"}]", false},  // past U+10FFFF
    {"[{\"code\":\"\xF5\x80\x80\x80\"}]", false},
    {"[{\"code\":\"\xC3\"}]", false},  // cut short
    {"[{\"code\":\"\xE2\x82\"}]", false},
    {"[{\"code\":\"\x80\"}]", false},  // a lone continuation
    {"[{\"name\":\"\xC3\xA9\xFF\"}]", false},
    {"[{\"code\":\"a\xC3", false},
    // Beyond ASCII in a currency or a member name.
    {"[{\"code\":\"a\",\"price\":{\"amount\":1,\"currency\":\"\xC3\xA9\"}}]", false},
    {"[{\"c\xC3\xB6"
     "de\":\"a\"}]",
     false},
    {"[{\"code\":\"del\x7F\"}]", false},
    {R"([{"code":"a\"b"}])", false},
    {R"([{"code":5}])", false},
    {R"([{"code":"a","price":[1]}])", false},
    {R"([{"code":"a","price":"free"}])", false},
    // Declined, the full decoding refuses them.
    {R"([{"code":"a","price":{"amount":"1","currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":1,"currency":5}}])", false},
    {R"([{"code":"a"},])", false},
    {R"([{"code":"a"}]])", false},
    {R"([{"code":"a"} x)", false},
    {R"([{"code":"a"})", false},
    {R"([{"code":"a",}])", false},
    {R"([{"code":"a"}] [])", false},
    {R"({"code":"a"})", false},
    {"[{\"code\":\"a\"}]\v", false},
    {R"([{"code":"a","price":{"amount":-,"currency":"usd"}}])", false},
    {R"([{"code":"a","price":{"amount":1,"currency":"usd"}]])", false},
    {R"([{"code":"a","name":nul}])", false},
    {"", false},
};

TEST(PlainBatchTest, WhatItTakesIsWhatTheFullDecodingGives) {
  for (const PlainCase& c : kPlainCases) {
    SCOPED_TRACE(std::string(c.body));
    ItemBatch quick;
    const bool taken = DecodePlainBatch(c.body, quick);
    EXPECT_EQ(taken, c.plain);
    const std::optional<PlainEntries> full = FullyDecoded(c.body);
    if (taken) {
      ASSERT_TRUE(full.has_value()) << "the full decoding refused a body the quick one took";
      EXPECT_EQ(EntriesOf(quick), *full);
    }
  }
}

// Through DecodeBatch, which reads a body quickly when it can: the entries of
// every body above are the full decoding's, and a refused body is refused.
TEST(PlainBatchTest, DecodeBatchGivesTheFullDecodingsEntries) {
  for (const PlainCase& c : kPlainCases) {
    SCOPED_TRACE(std::string(c.body));
    const std::optional<PlainEntries> full = FullyDecoded(c.body);
    std::optional<PlainEntries> got;
    try {
      errors::Result<ItemBatch> batch = DecodeBatch(c.body);
      if (batch) got = EntriesOf(*batch);
    } catch (const PriceError&) {
    }
    EXPECT_EQ(got, full);
  }
}

// A declined body leaves the batch to be cleared, and the next body read into
// it after Clear holds only its own items.
TEST(PlainBatchTest, ABatchClearedAfterADeclinedBodyHoldsOnlyTheNext) {
  ItemBatch batch;
  EXPECT_FALSE(DecodePlainBatch(R"([{"code":"a"},{"code":"b","x":1}])", batch));
  batch.Clear();
  ASSERT_TRUE(DecodePlainBatch(R"([{"code":"C"}])", batch));
  ASSERT_EQ(batch.Size(), 1u);
  EXPECT_EQ(batch[0].key, "c");
  EXPECT_EQ(batch[0].bytes, R"({"code":"C","name":"","price":null})");
}

}  // namespace
}  // namespace catalogue::produce

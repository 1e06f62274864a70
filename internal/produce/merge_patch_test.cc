/*
 * Merges small patches into one stored item, checks the exact text or refusal that comes back,
 * then feeds merged texts to the item decoders. The merge accepts a permitted member whatever the
 * kind of its value, so a wrong kind has to surface in decoding; the second test joins the two
 * steps to show it. The last test runs the decoders on the stored text and on bodies they must
 * refuse.
 */
#include "internal/produce/merge_patch.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"

namespace catalogue::produce {
namespace {

// Compared byte for byte with merged and written texts, so member order and the lack of spaces
// matter. It views a whole literal, so data() is NUL-terminated and can serve as a C string in the
// table below.
constexpr std::string_view kStored =
    R"({"code":"A12T-4GH7","name":"Lettuce","price":{"amount":346,"currency":"USD"}})";

TEST(MergePatchTest, MergesNameAndPriceMembersAndRefusesTheRest) {
  const struct {
    const char* name;
    const char* patch;
    const char* merged;  // the merged text, or null when refused
    const errors::Error* refusal;
    // Path of the offending member, with a dot inside price; empty when the refusal names no
    // member.
    const char* field;
  } kCases[] = {
      {"a price member alone changes only it", R"({"price":{"amount":299}})",
       R"({"code":"A12T-4GH7","name":"Lettuce","price":{"amount":299,"currency":"USD"}})", nullptr,
       ""},
      {"a null name removes the name", R"({"name":null})",
       R"({"code":"A12T-4GH7","price":{"amount":346,"currency":"USD"}})", nullptr, ""},
      {"a null price removes the price", R"({"price":null})",
       R"({"code":"A12T-4GH7","name":"Lettuce"})", nullptr, ""},
      {"the same code in another case may be sent", R"({"code":"a12t-4gh7","name":"Kale"})",
       R"({"code":"a12t-4gh7","name":"Kale","price":{"amount":346,"currency":"USD"}})", nullptr,
       ""},
      {"an empty patch changes nothing", "{}", kStored.data(), nullptr, ""},
      {"a name of the wrong kind is left to decoding", R"({"name":5})",
       R"({"code":"A12T-4GH7","name":5,"price":{"amount":346,"currency":"USD"}})", nullptr, ""},
      {"an unknown member is refused", R"({"colour":"green"})", nullptr, &ErrPatchMember, "colour"},
      {"member names are exact", R"({"Name":"Kale"})", nullptr, &ErrPatchMember, "Name"},
      {"an unknown price member is refused", R"({"price":{"amount":1,"tax":2}})", nullptr,
       &ErrPatchMember, "price.tax"},
      {"another code is refused", R"({"code":"B12T-4GH7"})", nullptr, &ErrPatchCode, "code"},
      {"a null code is refused", R"({"code":null})", nullptr, &ErrPatchCode, "code"},
      {"a code that is not a string is refused", R"({"code":7})", nullptr, &ErrPatchCode, "code"},
      {"an array is not a patch of an item", R"([{"name":"Kale"}])", nullptr, &ErrPatchNotObject,
       ""},
      {"null is not a patch of an item", "null", nullptr, &ErrPatchNotObject, ""},
      {"a number beyond a double is refused", R"({"price":{"amount":1e400}})", nullptr,
       &ErrPatchNumberRange, ""},
      {"a patch that is not JSON is refused", R"({"name":)", nullptr, &ErrPatchNotJSON, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::expected<std::string, PatchRefusal> got = MergePatch(kStored, c.patch, "A12T-4GH7");
    if (c.merged != nullptr) {
      ASSERT_TRUE(got) << got.error().cause;
      // Text equality also pins spelling: a patch with a12t-4gh7 leaves that spelling in the
      // result, and the second merge still matches A12T-4GH7 because case is ignored.
      EXPECT_EQ(*got, c.merged);
      // RFC 7396 patches are idempotent: applying one again changes nothing.
      EXPECT_EQ(MergePatch(*got, c.patch, "A12T-4GH7").value_or(""), *got);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().cause, *c.refusal);
      EXPECT_EQ(got.error().problem.field, c.field);
      EXPECT_FALSE(got.error().problem.index.has_value());
    }
  }
}

// The merged text goes through the item decoding of a posted element, which
// is what turns a merge that is no longer an item into a refusal.
TEST(MergePatchTest, MergedTextThatIsNoLongerAnItemFailsToDecode) {
  // Each patch names a permitted member, so the merge succeeds. A 7 for price replaces the whole
  // object, while the currency patch keeps amount 346 and spoils one member.
  const char* kPatches[] = {R"({"name":5})", R"({"price":7})", R"({"price":{"currency":5}})"};
  for (const char* patch : kPatches) {
    SCOPED_TRACE(patch);
    std::expected<std::string, PatchRefusal> merged = MergePatch(kStored, patch, "A12T-4GH7");
    ASSERT_TRUE(merged);
    EXPECT_FALSE(DecodeItemStrict(*merged));
  }
  // Null deletes amount and leaves {"currency":"USD"}, so the strict decoder reports a missing
  // member, not a wrong kind.
  std::expected<std::string, PatchRefusal> merged =
      MergePatch(kStored, R"({"price":{"amount":null}})", "A12T-4GH7");
  ASSERT_TRUE(merged);
  std::expected<Item, std::vector<FieldError>> strict = DecodeItemStrict(*merged);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().front().field, "price.amount");
  EXPECT_EQ(strict.error().front().reason, "missing");
  // The decoders differ here: DecodeItem throws where DecodeItemStrict returns a problem.
  EXPECT_THROW((void)DecodeItem(*merged), PriceError) << "as a posted price without amount";
}

TEST(DecodeItemTest, OneItemAsAnElementOfAPostedArray) {
  errors::Result<Item> compat = DecodeItem(kStored);
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->code, "A12T-4GH7");
  EXPECT_EQ(WriteJSON(*compat), kStored);
  std::expected<Item, std::vector<FieldError>> strict = DecodeItemStrict(kStored);
  ASSERT_TRUE(strict);
  EXPECT_EQ(*strict, *compat);
  // The fourth text covers input left over after a complete object; the last holds no value at
  // all.
  for (const char* bad : {"[]", "1", R"({"code":5})", "{} {}", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeItem(bad));
    std::expected<Item, std::vector<FieldError>> refused = DecodeItemStrict(bad);
    ASSERT_FALSE(refused);
    for (const FieldError& problem : refused.error()) EXPECT_FALSE(problem.index.has_value());
  }
  std::expected<Item, std::vector<FieldError>> syntax = DecodeItemStrict(R"({"code":})");
  ASSERT_FALSE(syntax);
  // Bytes count from 0: the brace is 0, "code" takes 1 to 6, the colon is 7 and the stray closing
  // brace is 8. The 23 characters compared end at the message's colon, so the wording after it is
  // not pinned.
  EXPECT_EQ(syntax.error().front().reason.substr(0, 23), "invalid JSON at byte 8:")
      << "the byte is the body's own";
}

}  // namespace
}  // namespace catalogue::produce

// Fuzzes the merge patch of a stored item with arbitrary patch texts.
//
// The first byte picks one of a few stored items; the rest is the patch.
// MergePatch never throws: it refuses with one of its fixed errors, a
// problem without index, or gives JSON text of an object. A patch applied
// again to its own result changes nothing (RFC 7396 patches are
// idempotent), and applying it twice to the stored item gives one result.
// The merged text decodes by the strict rules without throwing and by the
// compatible ones with no exception but PriceError; an item the strict
// decoding accepts has the stored item's code in some letter case.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/produce/casemap.h"
#include "internal/produce/decode.h"
#include "internal/produce/merge_patch.h"

using namespace catalogue;

namespace {

constexpr std::string_view kCode = "A12T-4GH7";
constexpr std::string_view kStored[] = {
    R"({"code":"A12T-4GH7","name":"Lettuce","price":{"amount":346,"currency":"USD"}})",
    R"({"code":"a12t-4gh7","name":"","price":null})",
    R"({"code":"A12T-4GH7","name":"Straße","price":{"amount":-9223372036854775808,"currency":"EUR"}})",
};

bool IsFixedRefusal(const errors::Error& e) {
  return e == produce::ErrPatchNotJSON || e == produce::ErrPatchNotObject ||
         e == produce::ErrPatchMember || e == produce::ErrPatchCode ||
         e == produce::ErrPatchNumberRange;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stored = kStored[data[0] % std::size(kStored)];
  const std::string_view patch(reinterpret_cast<const char*>(data + 1), size - 1);

  auto merged = produce::MergePatch(stored, patch, kCode);
  auto again = produce::MergePatch(stored, patch, kCode);
  FUZZ_CHECK(merged.has_value() == again.has_value(), "one patch, two outcomes");
  if (!merged) {
    FUZZ_CHECK(IsFixedRefusal(merged.error().cause), merged.error().cause.Message());
    FUZZ_CHECK(!merged.error().problem.index.has_value(), "a patch refusal with an index");
    FUZZ_CHECK(!merged.error().problem.reason.empty(), "a patch refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(*merged == *again, "one patch, two results");
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(*merged, ec);
  FUZZ_CHECK(!ec && value.is_object(), "merged text is not a JSON object: " + *merged);
  auto twice = produce::MergePatch(*merged, patch, kCode);
  FUZZ_CHECK(twice.has_value() && *twice == *merged, "patch is not idempotent: " + *merged);

  auto strict = produce::DecodeItemStrict(*merged);
  if (strict) {
    FUZZ_CHECK(produce::ToLower(strict->code) == produce::ToLower(kCode),
               "the merged item has another code: " + *merged);
  }
  try {
    (void)produce::DecodeItem(*merged);
  } catch (const produce::PriceError&) {
    // A price the patch left without its members: the one exception allowed.
  }
  return 0;
}

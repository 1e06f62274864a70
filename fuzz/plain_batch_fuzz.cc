// Fuzzes the quick reading of posted bodies against the full decoding.
//
// Whenever DecodePlainBatch takes a body, the full decoding (DecodeItems)
// reads it too, and each item's key (ToLower of its code) and stored text
// (WriteJSON) are exactly the quick reading's entries, in order. And
// DecodeBatch, which tries the quick reading first, gives for every body what
// the full decoding gives: the same entries, the same error message or a
// PriceError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/produce/casemap.h"
#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"
#include "internal/produce/plain_batch.h"
#include "internal/produce/produce.h"

using namespace catalogue;

namespace {

struct Outcome {
  enum class Kind { Entries, Error, PriceError } kind;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string message;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome OfBatch(const produce::ItemBatch& batch) {
  Outcome out{Outcome::Kind::Entries, {}, {}};
  for (std::size_t i = 0; i < batch.Size(); ++i) {
    out.entries.emplace_back(std::string(batch[i].key), std::string(batch[i].bytes));
  }
  return out;
}

Outcome Full(std::string_view body) {
  try {
    errors::Result<std::vector<produce::Item>> items = produce::DecodeItems(body);
    if (!items) return {Outcome::Kind::Error, {}, items.error().Message()};
    Outcome out{Outcome::Kind::Entries, {}, {}};
    for (const produce::Item& item : *items) {
      out.entries.emplace_back(produce::ToLower(item.code), produce::WriteJSON(item));
    }
    return out;
  } catch (const produce::PriceError&) {
    return {Outcome::Kind::PriceError, {}, {}};
  }
}

Outcome Batch(std::string_view body) {
  try {
    errors::Result<produce::ItemBatch> batch = produce::DecodeBatch(body);
    if (!batch) return {Outcome::Kind::Error, {}, batch.error().Message()};
    return OfBatch(*batch);
  } catch (const produce::PriceError&) {
    return {Outcome::Kind::PriceError, {}, {}};
  }
}

std::string Shown(const Outcome& o) {
  if (o.kind == Outcome::Kind::Error) return "error " + o.message;
  if (o.kind == Outcome::Kind::PriceError) return "PriceError";
  std::string out = std::to_string(o.entries.size()) + " entries:";
  for (const auto& [key, bytes] : o.entries) out += " " + key + " " + bytes;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome full = Full(body);
  produce::ItemBatch quick;
  if (produce::DecodePlainBatch(body, quick)) {
    const Outcome taken = OfBatch(quick);
    FUZZ_CHECK(taken == full, "quick " + Shown(taken) + " but full " + Shown(full));
  }
  const Outcome batch = Batch(body);
  FUZZ_CHECK(batch == full, "DecodeBatch " + Shown(batch) + " but full " + Shown(full));
  return 0;
}

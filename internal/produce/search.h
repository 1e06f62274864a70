// What the stores filter and sort by: the facets of an item, read once from
// its JSON text when the item is stored and kept beside it, so that a search
// neither parses nor folds per item per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/produce/store.h"

namespace catalogue::produce {

// Facets as views, into an ItemFacets or into bytes a store keeps them in.
struct FacetsRef {
  std::string_view code;
  std::string_view name;
  std::optional<std::int64_t> amount;
  std::string_view currency;
};

struct ItemFacets {
  std::string code;                    // FoldCase of the item's code
  std::string name;                    // FoldCase of the item's name; empty for none
  std::optional<std::int64_t> amount;  // none when the item has no price
  std::string currency;                // empty when the item has no price

  FacetsRef Ref() const { return {code, name, amount, currency}; }

  friend bool operator==(const ItemFacets&, const ItemFacets&) = default;
};

// The facets of a stored item: from bytes that hold a JSON object with the
// members WriteJSON writes ("code", "name", "price" with an integer "amount"
// and a string "currency"); a member that is missing or of another kind
// counts as absent, and an absent code is the key. Never fails.
ItemFacets FacetsOf(std::string_view key, std::string_view bytes);
// Makes `into` FacetsOf(key, bytes), in the room its strings already have:
// for a caller that reads the facets of many items one after another.
void FacetsInto(std::string_view key, std::string_view bytes, ItemFacets& into);

// Whether the filter keeps an item of these facets.
bool Keeps(const Filter& filter, const FacetsRef& facets);

// The folded text an item sorts by in a sorted order. REQUIRES: not kId.
std::string_view SortText(Order order, const FacetsRef& facets);

}  // namespace catalogue::produce

/*
 * Checks the facet reader of search.h against a table of item texts, each paired with the facets
 * that must come out of it. Some rows get their text from WriteJSON, and the others spell it out
 * so that it can hold escapes, reordered members or broken JSON. One loop reads each row twice,
 * into fresh facets and into an object carried from row to row, and both results must equal the
 * same expected value.
 */
#include "internal/produce/search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "internal/produce/item_json.h"

namespace catalogue::produce {
namespace {

// Nothing is folded here, so the expected code and name must be passed already folded. With amount
// and currency left out, the result is the facets of an item without a price.
ItemFacets Facets(std::string code, std::string name, std::optional<std::int64_t> amount = {},
                  std::string currency = "") {
  return ItemFacets{std::move(code), std::move(name), amount, std::move(currency)};
}

// Text as the service writes it is read by a plain scan, and anything else
// through a JSON parse; both must read what the JSON says, so the cases
// stand on either side of the scan's shape.
TEST(FacetsTest, ReadTheItemFromAnyTextAsItsJsonSays) {
  // Differs from the code in each row's text, so an expected code of k-9 shows that the key stood
  // in for a code that could not be read.
  const std::string key = "k-9";
  const struct {
    const char* name;
    std::string bytes;
    ItemFacets want;
  } cases[] = {
      {"the service's own text", WriteJSON(Item{"K-1", "Apple", MoneyValue(100, "usd")}),
       Facets("k-1", "apple", 100, "USD")},
      {"no price", WriteJSON(Item{"K-1", "Apple", std::nullopt}), Facets("k-1", "apple")},
      {"an empty name", WriteJSON(Item{"K-1", "", std::nullopt}), Facets("k-1", "")},
      {"a negative amount", WriteJSON(Item{"K-1", "Lime", MoneyValue(-5, "EUR")}),
       Facets("k-1", "lime", -5, "EUR")},
      {"the largest amount",
       WriteJSON(Item{"K-1", "Lime", MoneyValue(std::numeric_limits<std::int64_t>::max(), "EUR")}),
       Facets("k-1", "lime", std::numeric_limits<std::int64_t>::max(), "EUR")},
      {"an escaped quote in the name", R"({"code":"K-1","name":"Ap\"ple","price":null})",
       Facets("k-1", "ap\"ple")},
      {"an escape that stands for a letter", R"({"code":"K-\u0041","name":"Kiwi","price":null})",
       Facets("k-a", "kiwi")},
      {"non-ASCII letters fold in full", WriteJSON(Item{"STRASSE", "Große Straße", std::nullopt}),
       Facets("strasse", "grosse strasse")},
      {"an amount past 64 signed bits is no price",
       R"({"code":"K-1","name":"Lime","price":{"amount":9223372036854775808,"currency":"EUR"}})",
       Facets("k-1", "lime")},
      {"an amount with an exponent is no price",
       R"({"code":"K-1","name":"Lime","price":{"amount":1e2,"currency":"EUR"}})",
       Facets("k-1", "lime")},
      {"members in another order",
       R"({"name":"Kiwi","price":{"currency":"NZD","amount":7},"code":"K-2"})",
       Facets("k-2", "kiwi", 7, "NZD")},
      {"white space between members", R"({ "code" : "K-3", "name" : "Fig", "price" : null })",
       Facets("k-3", "fig")},
      {"no code: the key is the code", R"({"name":"Fig"})", Facets("k-9", "fig")},
      {"a leading zero is not JSON",
       R"({"code":"K-1","name":"Fig","price":{"amount":01,"currency":"EUR"}})", Facets("k-9", "")},
      {"text after the object is not JSON", WriteJSON(Item{"K-1", "Apple", std::nullopt}) + "x",
       Facets("k-9", "")},
      {"a raw control byte in a string is not JSON",
       "{\"code\":\"K-1\",\"name\":\"A\x01\",\"price\":null}", Facets("k-9", "")},
      {"not an object", "[1,2]", Facets("k-9", "")},
  };
  // Read into facets that hold the previous case's, so nothing stale stays.
  ItemFacets reused{"left over from before the first case", "stale name", 5, "XYZ"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FacetsOf(key, c.bytes), c.want) << c.bytes;
    // The order of the rows matters to this call: the row without a price follows one with 100 and
    // USD, so an amount or currency that was not reset would show up here.
    FacetsInto(key, c.bytes, reused);
    EXPECT_EQ(reused, c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace catalogue::produce

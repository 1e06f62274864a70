#include "internal/produce/search.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/produce/casemap.h"
#include "pkg/check/check.h"

namespace produce {

namespace json = boost::json;

ItemFacets FacetsOf(std::string_view key, std::string_view bytes) {
  ItemFacets facets;
  boost::system::error_code ec;
  const json::value value = json::parse(bytes, ec);
  const json::object* item = ec ? nullptr : value.if_object();
  const json::string* code = nullptr;
  if (item != nullptr) {
    if (const json::value* v = item->if_contains("code")) code = v->if_string();
    if (const json::value* v = item->if_contains("name"); v != nullptr && v->is_string()) {
      facets.name = FoldCase(v->get_string());
    }
    const json::value* price = item->if_contains("price");
    const json::object* money = price == nullptr ? nullptr : price->if_object();
    if (money != nullptr) {
      const json::value* amount = money->if_contains("amount");
      const json::value* currency = money->if_contains("currency");
      if (amount != nullptr && amount->is_int64() && currency != nullptr && currency->is_string()) {
        facets.amount = amount->get_int64();
        facets.currency = currency->get_string();
      }
    }
  }
  facets.code = FoldCase(code != nullptr ? std::string_view(*code) : key);
  return facets;
}

bool Keeps(const Filter& filter, const FacetsRef& facets) {
  if (filter.currency && (!facets.amount || facets.currency != *filter.currency)) return false;
  if (filter.min_price && (!facets.amount || *facets.amount < *filter.min_price)) return false;
  if (filter.max_price && (!facets.amount || *facets.amount > *filter.max_price)) return false;
  if (filter.q.empty()) return true;
  return facets.code.find(filter.q) != std::string_view::npos ||
         facets.name.find(filter.q) != std::string_view::npos;
}

std::string_view SortText(Order order, const FacetsRef& facets) {
  CHECK(order != Order::kId, "the sort text of id order");
  return order == Order::kCode ? facets.code : facets.name;
}

}  // namespace produce

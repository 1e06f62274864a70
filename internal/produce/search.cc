#include "internal/produce/search.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>

#include "internal/produce/casemap.h"
#include "internal/produce/item_json.h"
#include "pkg/check/check.h"

namespace catalogue::produce {
namespace {

namespace json = boost::json;

// Reads text of the one shape AppendJSON writes, front to back.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }

  // Takes `literal` when the text goes on with it.
  bool Take(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // A string of plain bytes only, without its quotes.
  std::optional<std::string_view> String() {
    if (!Take("\"")) return std::nullopt;
    std::size_t n = 0;
    while (n < rest_.size() && kPlainJSONBytes[static_cast<unsigned char>(rest_[n])]) ++n;
    if (n == rest_.size() || rest_[n] != '"') return std::nullopt;
    const std::string_view text = rest_.substr(0, n);
    rest_.remove_prefix(n + 1);
    return text;
  }

  // An integer as std::to_chars writes one (no "-0", no leading zero) that
  // fits in 64 signed bits.
  std::optional<std::int64_t> Integer() {
    const std::size_t sign = rest_.starts_with('-') ? 1 : 0;
    std::size_t n = sign;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    const std::size_t digits = n - sign;
    if (digits == 0 || (rest_[sign] == '0' && (digits > 1 || sign == 1))) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + n, value);
    if (ec != std::errc() || end != rest_.data() + n) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }

 private:
  std::string_view rest_;
};

// The facets of text exactly as AppendJSON writes an item whose strings are
// plain, put in `into`: what a JSON parse would read from it, without the
// parse. False, with `into` left as it was, for any other text.
bool PlainFacetsInto(std::string_view bytes, ItemFacets& into) {
  PlainReader in(bytes);
  if (!in.Take(R"({"code":)")) return false;
  const std::optional<std::string_view> code = in.String();
  if (!code || !in.Take(R"(,"name":)")) return false;
  const std::optional<std::string_view> name = in.String();
  if (!name || !in.Take(R"(,"price":)")) return false;
  std::optional<std::int64_t> amount;
  std::optional<std::string_view> currency;
  if (!in.Take("null")) {
    if (!in.Take(R"({"amount":)")) return false;
    amount = in.Integer();
    if (!amount || !in.Take(R"(,"currency":)")) return false;
    currency = in.String();
    if (!currency || !in.Take("}")) return false;
  }
  if (!in.Take("}") || !in.AtEnd()) return false;
  into.amount = amount;
  into.currency.assign(currency.value_or(std::string_view()));
  FoldCaseInto(*code, into.code);
  FoldCaseInto(*name, into.name);
  return true;
}

// The facets of any text, read through a JSON parse.
ItemFacets ParsedFacetsOf(std::string_view key, std::string_view bytes) {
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

}  // namespace

ItemFacets FacetsOf(std::string_view key, std::string_view bytes) {
  ItemFacets facets;
  FacetsInto(key, bytes, facets);
  return facets;
}

void FacetsInto(std::string_view key, std::string_view bytes, ItemFacets& into) {
  if (!PlainFacetsInto(bytes, into)) into = ParsedFacetsOf(key, bytes);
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

}  // namespace catalogue::produce

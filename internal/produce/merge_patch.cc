/*
 * Turns a stored item and a patch, both JSON text, into the text of the changed item, or into a
 * refusal naming the field and the reason. The patch is parsed and checked in full before the
 * stored text is parsed, so a bad patch is refused whatever the item holds. Only then are the two
 * merged and written out again.
 */
#include "internal/produce/merge_patch.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/produce/casemap.h"

namespace catalogue::produce {
namespace {

namespace json = boost::json;

// As deep as an item can usefully be: the item, its price, a value.
constexpr std::size_t kMaxPatchDepth = 32;

std::unexpected<PatchRefusal> Refuse(const errors::Error& cause, std::string field,
                                     std::string reason) {
  return std::unexpected(
      PatchRefusal{cause, FieldError{std::nullopt, std::move(field), std::move(reason)}});
}

// Whether every number in the value has a JSON text: the parser reads one
// beyond the range of a double as infinity.
bool Finite(const json::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  if (value.is_array()) return std::ranges::all_of(value.get_array(), Finite);
  if (value.is_object()) {
    return std::ranges::all_of(value.get_object(),
                               [](const json::key_value_pair& m) { return Finite(m.value()); });
  }
  return true;
}

// RFC 7396's MergePatch(target, patch).
void Merge(json::value& target, const json::value& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  json::object& into = target.as_object();
  for (const auto& [name, value] : patch.as_object()) {
    if (value.is_null()) {
      into.erase(name);
    } else {
      // operator[] adds a null member when the name is absent, and the recursive call then
      // overwrites it or turns it into an object. So {"price":{"amount":5,"currency":null}} on an
      // item without a price yields {"price":{"amount":5}}, with no null left behind.
      Merge(into[name], value);
    }
  }
}

// The problem with a member of the patch, if any.
std::optional<std::unexpected<PatchRefusal>> MemberProblem(std::string_view name,
                                                           const json::value& value,
                                                           std::string_view code) {
  if (name == "name") return std::nullopt;
  if (name == "code") {
    // A code that differs only in case passes, and Merge then stores the patch's spelling. Null is
    // not a string, so a patch cannot remove the code.
    if (value.is_string() && ToLower(value.as_string()) == ToLower(code)) return std::nullopt;
    return Refuse(ErrPatchCode, "code", "not the code in the path");
  }
  if (name == "price") {
    if (!value.is_object()) return std::nullopt;  // null removes it; others fail to decode
    for (const auto& member : value.as_object()) {
      if (member.key() != "amount" && member.key() != "currency") {
        return Refuse(ErrPatchMember, "price." + std::string(member.key()),
                      "not a member that can change");
      }
    }
    return std::nullopt;
  }
  return Refuse(ErrPatchMember, std::string(name), "not a member that can change");
}

}  // namespace

std::expected<std::string, PatchRefusal> MergePatch(std::string_view stored, std::string_view patch,
                                                    std::string_view code) {
  json::parse_options options;
  // Also bounds the recursion of Finite and Merge, which walk only values parsed under this limit.
  options.max_depth = kMaxPatchDepth;
  json::error_code ec;
  json::value change = json::parse(patch, ec, {}, options);
  if (ec) return Refuse(ErrPatchNotJSON, "", "not JSON text");
  if (!change.is_object()) return Refuse(ErrPatchNotObject, "", "not an object");
  if (!Finite(change)) {
    return Refuse(ErrPatchNumberRange, "", "a number out of the range of a double");
  }
  for (const auto& [name, value] : change.as_object()) {
    // The first problem in the patch's member order is the one reported.
    if (auto problem = MemberProblem(name, value, code)) return *problem;
  }
  json::value item = json::parse(stored, ec, {}, options);
  if (ec || !item.is_object()) return Refuse(ErrStoredNotObject, "", "not an object");
  Merge(item, change);
  // The text is written anew, so whitespace in the stored bytes is not kept, even for an empty
  // patch.
  return json::serialize(item);
}

}  // namespace catalogue::produce

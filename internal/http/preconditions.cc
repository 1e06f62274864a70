#include "internal/http/preconditions.h"

#include <string>
#include <vector>

namespace catalogue::http {
namespace {

struct TagList {
  bool any = false;               // the field was "*"
  std::vector<std::string> tags;  // each quoted, with "W/" before a weak one
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The tags of a field value: "*" or entity-tags (RFC 9110: [W/] DQUOTE
// *etagc DQUOTE) separated by commas and optional white space; empty list
// elements are allowed. Nothing for any other text.
std::optional<TagList> ParseTags(std::string_view value) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < value.size() && IsSpace(value[i])) ++i;
  };
  skip();
  if (value.substr(i).starts_with('*')) {
    ++i;
    skip();
    if (i != value.size()) return std::nullopt;
    return TagList{true, {}};
  }
  TagList list;
  while (i < value.size()) {
    if (value[i] == ',') {
      ++i;
      skip();
      continue;
    }
    const std::size_t start = i;
    if (value.substr(i).starts_with("W/")) i += 2;
    if (i >= value.size() || value[i] != '"') return std::nullopt;
    ++i;
    while (i < value.size() && value[i] != '"') {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c < 0x21 || c == 0x7F) return std::nullopt;
      ++i;
    }
    if (i >= value.size()) return std::nullopt;
    ++i;
    list.tags.emplace_back(value.substr(start, i - start));
    skip();
    if (i < value.size() && value[i] != ',') return std::nullopt;
  }
  return list;
}

// The tags of every field of the name, joined as one list (RFC 9110 5.3);
// nothing when the field is absent, an empty list when one does not parse.
std::optional<TagList> FieldTags(const Request& r, bhttp::field name) {
  auto [first, last] = r.header.equal_range(name);
  if (first == last) return std::nullopt;
  TagList all;
  for (auto it = first; it != last; ++it) {
    std::optional<TagList> one = ParseTags(it->value());
    if (!one) return TagList{};
    all.any = all.any || one->any;
    all.tags.insert(all.tags.end(), one->tags.begin(), one->tags.end());
  }
  return all;
}

}  // namespace

produce::Expect WriteExpect(const Request& r, bool put) {
  using Kind = produce::Expect::Kind;
  std::optional<TagList> match = FieldTags(r, bhttp::field::if_match);
  std::optional<TagList> noneMatch = put ? FieldTags(r, bhttp::field::if_none_match) : std::nullopt;
  const bool createOnly = noneMatch && noneMatch->any;
  if (match && createOnly) return {Kind::kTagIn, {}};  // present and absent at once
  if (createOnly) return {Kind::kAbsent, {}};
  if (!match) return {};
  if (match->any) return {Kind::kPresent, {}};
  produce::Expect expect{Kind::kTagIn, {}};
  for (std::string& tag : match->tags) {
    if (!tag.starts_with("W/")) expect.tags.push_back(std::move(tag));
  }
  return expect;
}

bool NoneMatch(const Request& r, std::string_view tag) {
  std::optional<TagList> list = FieldTags(r, bhttp::field::if_none_match);
  if (!list) return false;
  if (list->any) return true;
  for (std::string_view t : list->tags) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == tag) return true;
  }
  return false;
}

}  // namespace catalogue::http

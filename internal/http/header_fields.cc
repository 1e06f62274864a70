#include "internal/http/header_fields.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

#include "pkg/check/check.h"

namespace catalogue::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kFirstEntries = 4;
constexpr std::size_t kFirstText = 128;

// The value without leading and trailing spaces and tabs.
std::string_view Trim(std::string_view s) {
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

// Beast's fields keep sizes in 16 bits and refuse a name or value (with its
// ": " or "\r\n") beyond that; so does this set, with the same exception.
void CheckSize(std::string_view name, std::string_view value) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (name.size() + 2 > kMax) throw std::length_error("field name too large");
  if (value.size() + 2 > kMax) throw std::length_error("field value too large");
}

}  // namespace

bool HeaderFields::Matches(const Entry& e, bhttp::field code, std::string_view name) const {
  // A name the table knows is matched by its code; any other by its text.
  if (code != bhttp::field::unknown) return e.code == code;
  return e.name_size == name.size() &&
         boost::beast::iequals(std::string_view(text_.data() + e.name_at, e.name_size), name);
}

std::size_t HeaderFields::Next(std::size_t from, bhttp::field code, std::string_view name) const {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    if (Matches(entries_[i], code, name)) return i;
  }
  return entries_.size();
}

std::size_t HeaderFields::Count(bhttp::field code, std::string_view name) const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += Matches(e, code, name) ? 1 : 0;
  return n;
}

std::pair<HeaderFields::const_iterator, HeaderFields::const_iterator> HeaderFields::Range(
    bhttp::field code, std::string_view name) const {
  const std::size_t first = Next(0, code, name);
  if (first == entries_.size()) return {end(), end()};
  std::size_t last = first;
  for (std::size_t i = first + 1; i < entries_.size(); ++i) {
    if (Matches(entries_[i], code, name)) last = i;
  }
  return {const_iterator(this, first), const_iterator(this, last + 1)};
}

std::size_t HeaderFields::Erase(bhttp::field code, std::string_view name) {
  const std::size_t before = entries_.size();
  // The text of the fields removed stays until clear().
  std::erase_if(entries_, [&](const Entry& e) { return Matches(e, code, name); });
  return before - entries_.size();
}

std::pair<HeaderFields::const_iterator, HeaderFields::const_iterator> HeaderFields::equal_range(
    bhttp::field name) const {
  return Range(name, {});
}

std::pair<HeaderFields::const_iterator, HeaderFields::const_iterator> HeaderFields::equal_range(
    std::string_view name) const {
  return Range(bhttp::field::unknown, name);
}

void HeaderFields::insert(bhttp::field code, std::string_view name, std::string_view value) {
  CheckSize(name, value);
  value = Trim(value);
  // A name or value taken from this set would move as the text grows.
  auto inside = [this](std::string_view s) {
    return !s.empty() && std::less_equal<>()(text_.data(), s.data()) &&
           std::less<>()(s.data(), text_.data() + text_.size());
  };
  if (inside(name) || inside(value)) {
    const std::string n(name), v(value);
    Append(code, n, v);
    return;
  }
  Append(code, name, value);
}

void HeaderFields::Append(bhttp::field code, std::string_view name, std::string_view value) {
  CHECK(text_.size() + name.size() + value.size() <= std::numeric_limits<std::uint32_t>::max(),
        "header fields beyond 4 GiB");
  if (entries_.capacity() == 0) {
    // An answer's few fields, or a request's first ones, in one allocation
    // each for the entries and the text.
    entries_.reserve(kFirstEntries);
    text_.reserve(kFirstText);
  }
  Entry e{.code = code,
          .name_at = static_cast<std::uint32_t>(text_.size()),
          .name_size = static_cast<std::uint32_t>(name.size()),
          .value_at = static_cast<std::uint32_t>(text_.size() + name.size()),
          .value_size = static_cast<std::uint32_t>(value.size())};
  text_.append(name);
  text_.append(value);
  // As in Beast's fields, a field joins the last one of its name, so the
  // fields of one name stay together.
  for (std::size_t i = entries_.size(); i > 0; --i) {
    if (Matches(entries_[i - 1], code, name)) {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), e);
      return;
    }
  }
  entries_.push_back(e);
}

void HeaderFields::insert(bhttp::field name, std::string_view value) {
  CHECK(name != bhttp::field::unknown, "a field code stands for a name");
  insert(name, bhttp::to_string(name), value);
}

void HeaderFields::insert(std::string_view name, std::string_view value) {
  insert(bhttp::string_to_field(name), name, value);
}

void HeaderFields::set(bhttp::field name, std::string_view value) {
  CHECK(name != bhttp::field::unknown, "a field code stands for a name");
  CheckSize(bhttp::to_string(name), value);
  Erase(name, {});
  insert(name, bhttp::to_string(name), value);
}

void HeaderFields::set(std::string_view name, std::string_view value) {
  // Erase leaves the text in place, so a value taken from a field that goes
  // is still there for insert (which copies what lies in the set's text).
  CheckSize(name, value);
  const bhttp::field code = bhttp::string_to_field(name);
  Erase(code, name);
  insert(code, name, value);
}

std::size_t HeaderFields::erase(bhttp::field name) { return Erase(name, {}); }

std::size_t HeaderFields::erase(std::string_view name) {
  return Erase(bhttp::field::unknown, name);
}

void HeaderFields::clear() {
  entries_.clear();
  text_.clear();
}

}  // namespace catalogue::http

/*
 * Builds and parses length-prefixed text, so that a key holding colons or digits is read back
 * exactly as it was written. AppendField writes one field and TakeField takes one off the front;
 * an item's bytes, like the name in the facets, come last without a length and run to the end.
 * PayloadSize must stay in step with AppendPayload, since EncodePayload reserves its buffer by it.
 */
#include "internal/redisdb/payload.h"

#include <charconv>

namespace catalogue::redisdb {
namespace {

// The key column every payload names.
constexpr std::string_view kColumn = "produce_code";

void AppendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// The size AppendField gives field.
std::size_t FieldSize(std::string_view field) {
  std::size_t digits = 1;
  for (std::size_t n = field.size(); n >= 10; n /= 10) ++digits;
  return digits + 1 + field.size();
}

// Takes one length-prefixed field off the front of text.
std::optional<std::string_view> TakeField(std::string_view& text) {
  const std::size_t colon = text.find(':');
  // The length must have one to ten characters; ":kiwi" has none and is refused.
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return std::nullopt;
  std::size_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, size);
  // from_chars must stop exactly at the colon, so "4x:" fails. The subtraction cannot wrap, since
  // colon lies inside text. On refusal text is left unshortened.
  if (ec != std::errc() || end != text.data() + colon || size > text.size() - colon - 1) {
    return std::nullopt;
  }
  std::string_view field = text.substr(colon + 1, size);
  text.remove_prefix(colon + 1 + size);
  return field;
}

}  // namespace

std::string EncodeFacets(const produce::ItemFacets& facets) {
  std::string out;
  if (facets.amount) out += std::to_string(*facets.amount);
  out += ';';
  AppendField(out, facets.currency);
  AppendField(out, facets.code);
  out += facets.name;
  return out;
}

std::string FieldOf(std::string_view key) { return produce::Cursor::At(key).Text(); }

void AppendPayload(std::string& out, std::string_view key, std::string_view bytes) {
  AppendField(out, kColumn);
  AppendField(out, key);
  out += bytes;
}

std::size_t PayloadSize(std::string_view key, std::string_view bytes) {
  return FieldSize(kColumn) + FieldSize(key) + bytes.size();
}

std::string EncodePayload(std::string_view key, std::string_view bytes) {
  std::string out;
  out.reserve(PayloadSize(key, bytes));
  AppendPayload(out, key, bytes);
  return out;
}

std::optional<produce::StoredItem> DecodePayload(std::string_view payload) {
  std::optional<std::string_view> column = TakeField(payload);
  if (!column || *column != kColumn) return std::nullopt;
  std::optional<std::string_view> key = TakeField(payload);
  if (!key) return std::nullopt;
  // With both fields taken off, the rest of payload is the item's bytes, possibly none.
  return produce::StoredItem{std::string(*key), std::string(payload)};
}

}  // namespace catalogue::redisdb

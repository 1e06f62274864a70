// The text an item is kept as in Redis, and the id form of the hash's fields.
//
// A payload is the key column "produce_code", the key and the item's bytes,
// the first two each preceded by its length in decimal and a colon:
//   "12:produce_code4:kiwi{...bytes...}"
// (the form catalogues already in Redis were written in).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/produce/search.h"
#include "internal/produce/store.h"

namespace catalogue::redisdb {

// The hash field and sorted-set member of the item of key: the key's id in 16
// lower-case hex digits, which sort as the ids do. It is the text of the
// item's cursor (produce::Cursor::At), so a page's bound is a cursor's text.
std::string FieldOf(std::string_view key);

// The payload of an item.
std::string EncodePayload(std::string_view key, std::string_view bytes);
// The same appended to out, and its size, for writing it in place.
void AppendPayload(std::string& out, std::string_view key, std::string_view bytes);
std::size_t PayloadSize(std::string_view key, std::string_view bytes);

// The facets of an item as the store's facets hash keeps them, for its
// scripts to read: the amount in decimal (empty for no price), ";", then the
// currency and the folded code, each preceded by its length in decimal and a
// colon, then the folded name to the end.
std::string EncodeFacets(const produce::ItemFacets& facets);

// The item of a payload EncodePayload made; nothing for any other text.
std::optional<produce::StoredItem> DecodePayload(std::string_view payload);

}  // namespace catalogue::redisdb

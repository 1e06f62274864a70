// Conditional requests (RFC 9110 section 13) on the produce item routes:
// what If-Match and If-None-Match ask of the stored item, in the store's
// terms (produce::Expect), and the ETag answers carry.
//
// Entity tags are compared as RFC 9110 says: strongly for If-Match (a weak
// tag W/"..." never matches), weakly for If-None-Match. Our tags are strong
// (produce::TagOf). A field that does not parse as "*" or a list of entity
// tags matches nothing.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "internal/http/message.h"
#include "internal/produce/store.h"

namespace catalogue::http {

// What a write (PUT when put, else PATCH or DELETE) requires of the stored
// item: If-Match "*" a stored item, a list one of its tags; on PUT,
// If-None-Match "*" no stored item. Both fields at once require both, which
// no item meets. Without either, anything.
produce::Expect WriteExpect(const Request& r, bool put);

// Whether a GET's If-None-Match names the tag (weakly) or is "*": the answer
// is then 304.
bool NoneMatch(const Request& r, std::string_view tag);

}  // namespace catalogue::http

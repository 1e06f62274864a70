// The text of the change feed's events, as GET /v1/events sends them
// (text/event-stream): one frame per change,
//
//   id: 1042
//   event: created                       (created, updated or deleted)
//   data: {"code":"A12T-4GH7","name":"Lettuce","price":{"amount":346,"currency":"USD"}}
//
// and a blank line. created and updated carry the item as stored, deleted
// {"code":"..."} with the code of the item removed; "<", ">" and "&" are
// written as \u003c, \u003e and \u0026, as in every answer's JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/produce/store.h"

namespace catalogue::feed {

// The frame of one change with its event id.
std::string Frame(std::uint64_t id, const produce::Change& change);

// The frame that tells a watcher to load the catalogue again: the id it
// resumed from is no longer kept (or was never given out), and the events
// that follow are those after `id`, the newest now.
//   id: <id>
//   event: reset
//   data: {}
std::string ResetFrame(std::uint64_t id);

// The comment a stream sends when it has been quiet for a while, so that
// proxies do not take it for dead: ": keep-alive" and a blank line.
inline constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// The event id of a Last-Event-ID or since text: decimal digits only, in the
// 64-bit unsigned range; nothing for any other text.
std::optional<std::uint64_t> ParseEventID(std::string_view text);

// The item's code as a JSON string token taken from its stored bytes (the
// JSON text of an item); when they hold none, the key as a JSON string.
std::string CodeToken(std::string_view key, std::string_view bytes);

}  // namespace catalogue::feed

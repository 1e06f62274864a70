// The answers that STRICT=true gives where the compatible answers say too
// little: a 400 that names each bad field, 409 for a code already stored,
// 413 and 415 for bodies the endpoint does not take.
//
// Every function here returns a complete answer: the status and a compact
// JSON body followed by a line feed, with "<", ">" and "&" escaped as in
// every body. A client's mistake is not a server fault, so each logs its
// "request failed: <cause>" line at the info level, not at error.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "internal/http/message.h"
#include "internal/produce/decode.h"
#include "pkg/errors/errors.h"
#include "pkg/logging/logging.h"

namespace catalogue::http::strict {

// 400 {"message":"Bad Request","errors":[{"index":3,"field":"price.amount",
// "reason":"not an integer"},...]}: one entry per problem, "index" only when
// the problem is in an item of the array. REQUIRES: problems is not empty.
Response BadRequest(logging::Logger& logger, std::span<const produce::FieldError> problems);

// 400 for one problem outside the items (a query parameter, or a body that
// could not be read): errors holds {"field":<field>,"reason":<reason>}. The
// log line carries cause.
Response BadField(logging::Logger& logger, const errors::Error& cause, std::string_view field,
                  std::string_view reason);

// 409 {"message":"Conflict","code":<code>,"index":<index>}: the item at index
// has a code already stored (the items before it are).
Response Conflict(logging::Logger& logger, const errors::Error& cause, std::string_view code,
                  std::size_t index);

// 413 {"message":"Content Too Large"}.
Response ContentTooLarge(logging::Logger& logger, const errors::Error& cause);

// 415 {"message":"Unsupported Media Type"}.
Response UnsupportedMediaType(logging::Logger& logger);

// Any other client failure: status with {"message":<reason phrase>}.
// REQUIRES: status is in the status-text table.
Response ClientFailure(logging::Logger& logger, const errors::Error& cause, int status);

// Whether a Content-Type value is application/json, in any letter case, with
// or without parameters (e.g. "application/json; charset=utf-8"); with
// merge_patch also application/merge-patch+json.
bool IsJSONMediaType(std::string_view value, bool merge_patch = false);

// Wraps a route handler: a POST, PUT or PATCH whose one Content-Type field is
// not JSON (PATCH: also merge-patch) answers 415 without calling next; every
// other request goes to next.
Handler RequireJSONBody(Handler next, std::shared_ptr<logging::Logger> logger);

}  // namespace catalogue::http::strict

// The response writers every route handler answers through, and the one
// table from error codes to statuses.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "internal/http/message.h"
#include "pkg/errors/errors.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

// Appends compact JSON text with "<", ">" and "&" written as \u003c, \u003e
// and \u0026, as every body is written.
void AppendEscapedJSON(std::string& out, std::string_view json);

// Whether AppendEscapedJSON would change json: it holds "<", ">" or "&".
bool NeedsJSONEscapes(std::string_view json);

// Compact JSON text of the value with "<", ">" and "&" written as \u003c,
// \u003e and \u0026, followed by a line feed.
std::string EncodeJSON(const boost::json::value& value);

// An answer with status (0 leaves the status to the server, which then sends
// 200) and, when data is given, its JSON text as the body.
Response WriteSuccess(const std::optional<boost::json::value>& data, int status);

// The answer to a failure: logs "request failed: <message>" at the error
// level (ErrUnknownError when err is absent) and gives status with the error
// body {"message":"<reason phrase>"}. The lines are bounded per cause by the
// logger's throttle (Logger::Admit): a cause is the error's message, runs of
// digits counting as one (so every "store unavailable" of one reason during
// an outage is one cause); beyond a burst a line "<N> more request failed
// lines like the last one suppressed" stands for those left out. A status outside the status-text
// table gives ErrUnrecognizedCode at once, with nothing logged.
errors::Result<Response> WriteError(logging::Logger& logger,
                                    const std::optional<errors::Error>& err, int status);

// The status that answers a failure with the code: the one table from error
// codes to HTTP statuses (400 invalid argument, 401 unauthenticated, 404 not
// found, 412 failed precondition, 503 unavailable; 500 internal and already
// exists, for a code already stored has always answered 500).
int StatusOf(errors::ErrorCode code);

// WriteError with the status of err's code: logs "request failed: <message>"
// and answers with the error body of that status. A failure wrapped around
// produce::ErrOutcomeUnknown (a write that may or may not have happened)
// answers 503 {"message":"Service Unavailable","outcome":"unknown"}: the
// message as for any 503, so clients that match it keep working. A body
// refused for want of memory (ErrBodyMemory) answers 503 with Retry-After.
Response WriteFailure(logging::Logger& logger, const errors::Error& err);

}  // namespace catalogue::http

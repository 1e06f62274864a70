// The two response writers every route handler answers through, and the
// status-text table behind the error body.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "internal/http/handler.h"
#include "pkg/errors/errors.h"
#include "pkg/logging/logging.h"

namespace http {

// The reason phrase of a status code, or nothing for a code outside the
// table (62 codes from 100 to 511).
std::optional<std::string_view> StatusText(int code);

// Compact JSON text of the value with "<", ">" and "&" written as \u003c,
// \u003e and \u0026, followed by a line feed.
std::string EncodeJSON(const boost::json::value& value);

// Writes status (unless it is 0, which leaves the status to the server) and,
// when data is given, its JSON text as the body.
errors::Status writeSuccess(ResponseWriter& w, const std::optional<boost::json::value>& data,
                            int status);

// Answers a failure: logs "request failed: <message>" at the error level
// (ErrUnknownError when err is absent), writes status and the error body
// {"message":"<reason phrase>"}. A status outside the status-text table gives
// ErrUnrecognizedCode at once, with nothing logged or written.
errors::Status writeError(logging::Logger& logger, ResponseWriter& w,
                          const std::optional<errors::Error>& err, int status);

}  // namespace http

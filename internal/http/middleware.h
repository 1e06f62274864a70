// The fixed-header stage: the JSON content type and the cross-origin headers
// on every response.
#pragma once

#include <map>
#include <string>

#include "internal/http/handler.h"

namespace http {

// The five fixed response headers: "Content-Type" "application/json" and the
// four "Access-Control-*" headers.
std::map<std::string, std::string> fixedResponseHeaders();

// A stage that owns the headers and sets each of them on the response,
// replacing any value already there, before calling next (so the router or
// a handler may still replace one).
Stage setResponseHeaders(std::map<std::string, std::string> headers);

}  // namespace http

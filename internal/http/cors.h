// What browsers on other origins need beyond the fixed CORS headers
// (middleware.h): a preflight answer that names the methods and request
// headers the optional routes take, and Access-Control-Expose-Headers on
// answers whose headers a page must be able to read.
//
// Both leave every other answer exactly as the fixed headers make it.
#pragma once

#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace catalogue::http {

// The response headers a page on another origin may read when an answer
// carries them, in the order Access-Control-Expose-Headers names them.
inline constexpr std::string_view kExposedHeaders[] = {"ETag", "Link", "X-Total-Count",
                                                       "X-Last-Event-ID"};

// What the routes take beyond the fixed headers' lists.
struct PreflightOptions {
  bool read_api = false;      // PUT and PATCH; If-Match and If-None-Match
  bool write_tokens = false;  // Authorization
};

// The preflight's Access-Control-Allow-Methods: the fixed list, then "PUT,
// PATCH" with read_api.
std::string PreflightAllowMethods(PreflightOptions o);

// The preflight's Access-Control-Allow-Headers: the fixed list, then
// "If-Match, If-None-Match" with read_api, then "Authorization" with
// write_tokens.
std::string PreflightAllowHeaders(PreflightOptions o);

// The OPTIONS handler of every routed path: 204 with an empty body, carrying
// the two lists above where they differ from the fixed headers (so with
// neither option the answer is the fixed one).
Handler PreflightHandler(PreflightOptions o);

// A stage that adds Access-Control-Expose-Headers naming those of
// kExposedHeaders that the answer carries, when it carries any; other
// answers pass unchanged. It looks at the finished answer, so a route added
// later is covered without naming it. A filter: it waits for nothing.
Stage ExposeHeadersStage();

}  // namespace catalogue::http

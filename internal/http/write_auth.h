// The write token: with WRITETOKENS set, every POST, PUT, PATCH and DELETE
// route needs "Authorization: Bearer <token>" with one of the tokens.
//
// The rule goes on each route by its method (Router::WrapRoutes), so a write
// route added later is covered without naming it, and a request the router
// answers itself (404, 405) answers as before. GET, HEAD, OPTIONS and the
// probes never need a token.
//
// A request without the header, with another scheme, or with a token not in
// the set answers 401 {"message":"Unauthorized"} with WWW-Authenticate:
// Bearer realm="produce", and its handler never runs: nothing is stored.
// Its "request failed: <cause>" line is at info (a client's mistake); no
// line, answer or error holds the presented token.
//
// Thread safety: the wrapped handler only reads the shared token set, so it
// may run on many threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "internal/http/message.h"
#include "pkg/auth/token_set.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

inline constexpr std::string_view kBearerChallenge = "Bearer realm=\"produce\"";

// Whether a route of method changes the catalogue: POST, PUT, PATCH, DELETE.
bool IsWriteMethod(std::string_view method);

// The token of a request's one Authorization field of the Bearer scheme
// (the scheme in any letter case, then one or more spaces), or empty when
// there is none, there are several fields or the scheme is another.
std::string_view BearerToken(const Request& r);

// Wraps next so that it runs only for a request whose bearer token is in
// tokens; every other request gets the 401 above.
Handler RequireWriteToken(Handler next, std::shared_ptr<const auth::TokenSet> tokens,
                          std::shared_ptr<logging::Logger> logger);

// A route wrapper for Router::WrapRoutes: RequireWriteToken on the write
// methods, the handler unchanged on the others.
std::function<Handler(std::string_view method, Handler handler)> WriteTokenRule(
    std::shared_ptr<const auth::TokenSet> tokens, std::shared_ptr<logging::Logger> logger);

}  // namespace catalogue::http

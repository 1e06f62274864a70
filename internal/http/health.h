// The probes orchestrators ask: liveness and readiness.
#pragma once

#include "internal/http/message.h"
#include "internal/produce/produce.h"

namespace catalogue::http {

// GET /health: 200, no body, no header of its own.
boost::asio::awaitable<Response> HandleHealth(Request& r);

// GET /ready: 200 while the catalogue's store can serve calls (always, for
// the in-memory store); 503 with no body while it cannot.
boost::asio::awaitable<Response> HandleReadiness(const produce::Service& svc, Request& r);

}  // namespace catalogue::http

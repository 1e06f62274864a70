// The probes orchestrators ask: liveness and readiness.
#pragma once

#include "internal/http/message.h"

namespace http {

// GET /health: 200, no body, no header of its own.
boost::asio::awaitable<Response> HandleHealth(Request& r);

// GET /ready: 200 whenever the server answers at all.
boost::asio::awaitable<Response> HandleReadiness(Request& r);

}  // namespace http

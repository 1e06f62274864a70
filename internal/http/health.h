// The probes orchestrators ask: liveness and readiness.
#pragma once

#include "internal/http/handler.h"

namespace http {

// GET /health: 200, no body, no header of its own.
void handleHealth(ResponseWriter& w, Request& r);

// GET /ready: 200 whenever the server answers at all.
void handleReadiness(ResponseWriter& w, Request& r);

}  // namespace http

#include "internal/http/health.h"

namespace http {

void handleHealth(ResponseWriter& w, Request&) { w.WriteHeader(200); }

void handleReadiness(ResponseWriter& w, Request&) { w.WriteHeader(200); }

}  // namespace http

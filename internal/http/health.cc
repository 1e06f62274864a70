/*
 * Answers both probes without reading the request: liveness is constant, readiness asks the
 * service on each call.
 */
#include "internal/http/health.h"

namespace catalogue::http {

boost::asio::awaitable<Response> HandleHealth(Request&) {
  Response res;
  res.status = 200;
  co_return res;
}

boost::asio::awaitable<Response> HandleReadiness(const produce::Service& svc, Request&) {
  Response res;
  res.status = svc.Available() ? 200 : 503;
  co_return res;
}

}  // namespace catalogue::http

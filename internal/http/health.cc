#include "internal/http/health.h"

namespace http {

boost::asio::awaitable<Response> HandleHealth(Request&) {
  Response res;
  res.status = 200;
  co_return res;
}

boost::asio::awaitable<Response> HandleReadiness(Request&) {
  Response res;
  res.status = 200;
  co_return res;
}

}  // namespace http

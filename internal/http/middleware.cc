#include "internal/http/middleware.h"

namespace http {

std::vector<std::pair<std::string, std::string>> FixedResponseHeaders() {
  return {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "OPTIONS, GET, POST, DELETE"},
      {"Access-Control-Allow-Headers", "Origin, Content-Type, Accept"},
      {"Access-Control-Max-Age", "600"},
  };
}

Stage SetResponseHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  // Built once, shared by every request and only read while serving.
  auto fixed = std::make_shared<const HeaderSet>(std::move(headers));
  return [fixed](Handler next) -> Handler {
    return [fixed, next = std::move(next)](Request& r) -> boost::asio::awaitable<Response> {
      Response res = co_await next(r);
      res.preset = fixed.get();
      co_return res;
    };
  };
}

}  // namespace http

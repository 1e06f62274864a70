#include "internal/http/middleware.h"

namespace http {

std::vector<std::pair<std::string, std::string>> FixedResponseHeaders() {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : kFixedResponseHeaders) headers.emplace_back(name, value);
  return headers;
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

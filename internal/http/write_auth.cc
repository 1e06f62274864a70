#include "internal/http/write_auth.h"

#include <boost/beast/core/string.hpp>

#include <iterator>
#include <utility>

#include "internal/http/strict_answers.h"

namespace catalogue::http {

namespace {

inline const errors::Error ErrNoBearerToken{"unauthorized: no bearer token",
                                            errors::ErrorCode::kUnauthenticated};
inline const errors::Error ErrUnknownToken{"unauthorized: not a write token",
                                           errors::ErrorCode::kUnauthenticated};

boost::asio::awaitable<Response> Ready(Response res) { co_return res; }

// The 401 answer, logged now; the awaitable only hands it on.
boost::asio::awaitable<Response> Unauthorized(logging::Logger& logger, const errors::Error& why) {
  Response res = strict::ClientFailure(logger, why, 401);
  res.header.set(bhttp::field::www_authenticate, kBearerChallenge);
  return Ready(std::move(res));
}

}  // namespace

bool IsWriteMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string_view BearerToken(const Request& r) {
  auto [first, last] = r.header.equal_range(bhttp::field::authorization);
  if (first == last || std::next(first) != last) return {};
  std::string_view value = first->value();
  constexpr std::string_view kScheme = "Bearer";
  if (value.size() <= kScheme.size() ||
      !boost::beast::iequals(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return {};
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

Handler RequireWriteToken(Handler next, std::shared_ptr<const auth::TokenSet> tokens,
                          std::shared_ptr<logging::Logger> logger) {
  return
      [next = std::move(next), tokens = std::move(tokens), logger = std::move(logger)](Request& r) {
        const std::string_view token = BearerToken(r);
        if (token.empty()) return Unauthorized(*logger, ErrNoBearerToken);
        if (!tokens->Contains(token)) return Unauthorized(*logger, ErrUnknownToken);
        return next(r);
      };
}

std::function<Handler(std::string_view method, Handler handler)> WriteTokenRule(
    std::shared_ptr<const auth::TokenSet> tokens, std::shared_ptr<logging::Logger> logger) {
  return [tokens = std::move(tokens), logger = std::move(logger)](std::string_view method,
                                                                  Handler handler) -> Handler {
    if (!IsWriteMethod(method)) return handler;
    return RequireWriteToken(std::move(handler), tokens, logger);
  };
}

}  // namespace catalogue::http

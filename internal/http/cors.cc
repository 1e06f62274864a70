/*
 * Builds the answer to CORS preflights and adds Access-Control-Expose-Headers to finished answers.
 * The two list builders extend the values in kFixedResponseHeaders, and PreflightHandler runs them
 * once, when it is called, so its handler only copies a ready response. The stage works per
 * answer, after the inner handler.
 */
#include "internal/http/cors.h"

#include <utility>

#include "internal/http/middleware.h"

namespace catalogue::http {

namespace {

// The fixed headers' value of name.
std::string_view FixedValue(std::string_view name) {
  for (const auto& [n, v] : kFixedResponseHeaders) {
    if (n == name) return v;
  }
  // An unlisted name gives an empty view; the list builders append ", ..." and so need both of
  // their names in the table.
  return {};
}

constexpr std::string_view kAllowMethods = "Access-Control-Allow-Methods";
constexpr std::string_view kAllowHeaders = "Access-Control-Allow-Headers";

}  // namespace

std::string PreflightAllowMethods(PreflightOptions o) {
  std::string out(FixedValue(kAllowMethods));
  if (o.read_api) out += ", PUT, PATCH";
  return out;
}

std::string PreflightAllowHeaders(PreflightOptions o) {
  std::string out(FixedValue(kAllowHeaders));
  if (o.read_api) out += ", If-Match, If-None-Match";
  if (o.write_tokens) out += ", Authorization";
  return out;
}

Handler PreflightHandler(PreflightOptions o) {
  Response answer;
  answer.status = 204;
  // With write_tokens alone the methods list equals the fixed one, so only the headers field is
  // set here.
  if (std::string methods = PreflightAllowMethods(o); methods != FixedValue(kAllowMethods)) {
    answer.header.set(kAllowMethods, methods);
  }
  if (std::string headers = PreflightAllowHeaders(o); headers != FixedValue(kAllowHeaders)) {
    answer.header.set(kAllowHeaders, headers);
  }
  // The coroutine reads answer through the closure, so the handler must outlive the awaitable it
  // returns.
  return [answer = std::move(answer)](Request&) -> boost::asio::awaitable<Response> {
    co_return answer;
  };
}

Stage ExposeHeadersStage() {
  return Filter{.before = nullptr,
                .after =
                    [](Request&, Response& res, const boost::asio::any_io_executor&) {
                      std::string exposed;
                      for (std::string_view name : kExposedHeaders) {
                        // Fields are found case-blind, but the name goes out as kExposedHeaders
                        // spells it.
                        if (res.header.find(name) == res.header.end()) continue;
                        if (!exposed.empty()) exposed += ", ";
                        exposed += name;
                      }
                      if (!exposed.empty())
                        res.header.set("Access-Control-Expose-Headers", exposed);
                    },
                .recover = nullptr};
}

}  // namespace catalogue::http

#include "internal/http/webui.h"

#include <string>

#include "internal/http/assets.h"

namespace catalogue::http {

namespace {

// The page's script and style are inline; everything it fetches comes from
// the origin that served it.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace

boost::asio::awaitable<Response> HandleCataloguePage(Request&) {
  Response res;
  res.status = 200;
  res.header.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.header.set(bhttp::field::cache_control, "no-cache");
  res.header.set("Content-Security-Policy", kPagePolicy);
  res.header.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(assets::CataloguePage());
  co_return res;
}

boost::asio::awaitable<Response> HandleOpenAPIDocument(Request&) {
  Response res;
  res.status = 200;
  res.header.set(bhttp::field::content_type, "application/json");
  res.header.set(bhttp::field::cache_control, "no-cache");
  res.body = std::string(assets::OpenAPIDocument());
  co_return res;
}

}  // namespace catalogue::http

// The API description and the page as compiled into the binary: the
// description is an OpenAPI 3.1 document that names every route the service
// can route, and the page is whole.
#include "internal/http/webui.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <set>
#include <string>

#include "internal/http/assets.h"
#include "internal/http/http.h"
#include "internal/http/pipeline_testing.h"

namespace catalogue::http {
namespace {

namespace json = boost::json;

Response Serve(boost::asio::awaitable<Response> (*handler)(Request&)) {
  boost::asio::io_context io;
  Request r;
  auto answer = boost::asio::co_spawn(io, handler(r), boost::asio::use_future);
  io.run();
  return answer.get();
}

TEST(OpenAPIDocumentTest, IsAnOpenAPI31DocumentNamingEveryRouteOfAServerWithEverySettingOn) {
  std::error_code ec;
  const json::value doc = json::parse(assets::OpenAPIDocument(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(doc.at("openapi").as_string().starts_with("3.1."));
  const json::object& paths = doc.at("paths").as_object();

  testing::MemoryCatalogue catalogue;
  testing::CapturedFd log;
  auto tokens = auth::ParseTokenSet("a-write-token-of-sixteen-or-more");
  ASSERT_TRUE(tokens);
  auto server = NewServer(
      0, std::make_shared<logging::Logger>(logging::Level::Info, log.Fd()), catalogue.svc, nullptr,
      RouteOptions{.read_api = true,
                   .preflight = true,
                   .write_tokens = std::make_shared<const auth::TokenSet>(*tokens),
                   .snapshot = [] { return errors::Status{}; },
                   .feed = std::make_shared<feed::Feed>(),
                   .web_ui = true});
  std::unique_ptr<Router> routes = server->BuildRoutes();
  std::set<std::string> routed;
  for (std::string_view pattern : routes->Patterns()) {
    SCOPED_TRACE(pattern);
    routed.emplace(pattern);
    ASSERT_TRUE(paths.contains(pattern));
    const json::object& item = paths.at(pattern).as_object();
    // Each operation says what it answers and, unless always on, which
    // settings turn it on.
    for (const auto& [method, op] : item) {
      SCOPED_TRACE(std::string(method));
      EXPECT_TRUE(op.as_object().contains("responses"));
      EXPECT_TRUE(op.as_object().contains("operationId"));
    }
    EXPECT_TRUE(item.contains("options")) << "PREFLIGHT answers OPTIONS on every routed path";
  }
  // And nothing more: the metrics listener's one route, on a port of its own.
  for (const auto& [path, item] : paths) {
    if (path == "/metrics") continue;
    EXPECT_TRUE(routed.contains(std::string(path))) << path << " is described, not routed";
  }
  EXPECT_TRUE(paths.contains("/metrics"));
}

TEST(OpenAPIDocumentTest, IsServedAsJSON) {
  const Response res = Serve(HandleOpenAPIDocument);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res.body, assets::OpenAPIDocument());
}

TEST(CataloguePageAssetTest, IsOneWholeHTMLPageThatReachesOnlyItsOwnOrigin) {
  const Response res = Serve(HandleCataloguePage);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header[bhttp::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res.body, assets::CataloguePage());
  EXPECT_TRUE(res.body.starts_with("<!doctype html>"));
  EXPECT_NE(res.body.find("</html>"), std::string::npos);
  // Nothing from elsewhere: no script, style or font from another origin.
  for (const char* outside : {"src=\"http", "href=\"http", "@import", "url(http"}) {
    EXPECT_EQ(res.body.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(std::string(res.header["Content-Security-Policy"]).find("connect-src 'self'"),
            std::string::npos);
}

}  // namespace
}  // namespace catalogue::http

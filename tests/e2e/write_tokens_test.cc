// WRITETOKENS through the real binary: writes need one of the bearer tokens,
// reads and probes stay open, refused writes change nothing, and no token
// reaches the logs or the metrics. The preflight and the exposed headers a
// browser needs are checked on the wire.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace catalogue::e2e::write_tokens_test {
namespace {

// SetUp starts a fresh server for each test with two accepted tokens and a separate metrics port.
// Bearer and Item build the headers and bodies, Status reduces an exchange to its status code, and
// tests that look at headers or bodies call Request directly. Within a test the requests share one
// catalogue, so codes must differ and the order of posts, reads and deletes matters.
const std::string kToken = "e2e-write-token-7f3a9c1d5b";
const std::string kSecondToken = "e2e-second-token-0a1b2c3d4e";
// This one is left out of WRITETOKENS. Its text must stay distinctive, because the logs and
// metrics are searched for it.
const std::string kWrongToken = "e2e-wrong-token-99999999999";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Content-Type is included so that the same headers serve a POST with a body and a DELETE.
Headers Bearer(const std::string& token) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
}

// The result is a list of one item, ready to be posted as a whole body.
std::string Item(const std::string& code) {
  return R"([{"code":")" + code + R"(","name":"Leek","price":{"amount":120,"currency":"EUR"}}])";
}

class WriteTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the start because the server learns it from its environment, and
    // it is kept so that a test can fetch /metrics there.
    metrics_port_ = FreePort();
    ServerOptions o;
    o.env = {{"WRITETOKENS", kToken + "," + kSecondToken},
             {"READAPI", "true"},
             {"PREFLIGHT", "true"},
             {"METRICSPORT", std::to_string(metrics_port_)}};
    server_ = Server::Start(o);
    ASSERT_TRUE(server_);
  }

  // 0 stands for no answer at all. It equals no HTTP status, so a lost connection fails the
  // comparison in the caller.
  int Status(std::string_view method, std::string_view target, Headers headers,
             std::string_view body = "") {
    auto r = Request(server_->Port(), method, target, std::move(headers), body);
    return r ? r->status : 0;
  }

  int metrics_port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(WriteTokensTest, WritesNeedATokenAndRefusalsChangeNothing) {
  const Headers none = {{"Content-Type", "application/json"}};
  // The token with one character more shows that beginning with a valid token is not enough.
  const struct {
    const char* name;
    Headers headers;
    int post, del;  // the answers to a POST of a new code and a DELETE of a stored one
  } cases[] = {
      {"no token", none, 401, 401},
      {"a wrong token", Bearer(kWrongToken), 401, 401},
      {"a token with a character more", Bearer(kToken + "x"), 401, 401},
      {"the first token", Bearer(kToken), 201, 204},
      {"the second token", Bearer(kSecondToken), 201, 204},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The codes run from TOK-1 to TOK-5. The first three items survive their refused DELETE, so a
    // reused code would turn a later post into a duplicate.
    const std::string code = "TOK-" + std::to_string(++n);
    auto post = Request(server_->Port(), "POST", "/v1/produce", c.headers, Item(code));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, c.post);
    if (c.post == 401) {
      EXPECT_EQ(post->body, "{\"message\":\"Unauthorized\"}\n");
      EXPECT_EQ(post->Header("WWW-Authenticate"), "Bearer realm=\"produce\"");
      EXPECT_EQ(post->Header("Access-Control-Allow-Origin"), "*");
      // Nothing was stored: the code is unknown and posts with the token.
      EXPECT_EQ(Status("GET", "/v1/produce/" + code, {}), 404);
      // The item has to exist before the DELETE below, or a 401 there would not show that a stored
      // item was spared.
      ASSERT_EQ(Status("POST", "/v1/produce", Bearer(kToken), Item(code)), 201);
    }
    // GET is open: no token needed.
    EXPECT_EQ(Status("GET", "/v1/produce/" + code, {}), 200);
    auto del = Request(server_->Port(), "DELETE", "/v1/produce/" + code, c.headers);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, c.del);
    // A refused case thus runs POST 401, GET 404, POST 201, GET 200, DELETE 401, GET 200; an
    // accepted one runs POST 201, GET 200, DELETE 204, GET 404.
    EXPECT_EQ(Status("GET", "/v1/produce/" + code, {}), c.del == 401 ? 200 : 404);
  }
  // The probes and the preflight stay open.
  EXPECT_EQ(Status("GET", "/health", {}), 200);
  EXPECT_EQ(Status("GET", "/ready", {}), 200);
  EXPECT_EQ(Status("OPTIONS", "/v1/produce", {}), 204);
  EXPECT_EQ(Status("GET", "/v1/produce?limit=1", {}), 200);
}

TEST_F(WriteTokensTest, RefusalsAreLoggedAndCountedWithoutTheTokens) {
  // The two refusals and one accepted post give the exact counts 2 and 1 expected in the metrics,
  // so another POST to this route before the fetch would change them.
  ASSERT_EQ(Status("POST", "/v1/produce", Bearer(kWrongToken), Item("LOG-1")), 401);
  ASSERT_EQ(Status("POST", "/v1/produce", {}, Item("LOG-2")), 401);
  ASSERT_EQ(Status("POST", "/v1/produce", Bearer(kToken), Item("LOG-3")), 201);
  EXPECT_TRUE(server_->WaitForStdout(" - 401 ", 2s)) << server_->Stdout();
  // The metrics are fetched while the server still runs; after SIGTERM nothing would answer.
  auto metrics = Request(metrics_port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(
      metrics->body.find(R"(http_requests_total{method="POST",route="/v1/produce",code="401"} 2)"),
      std::string::npos)
      << metrics->body;
  EXPECT_NE(
      metrics->body.find(R"(http_requests_total{method="POST",route="/v1/produce",code="201"} 1)"),
      std::string::npos)
      << metrics->body;
  server_->Signal(SIGTERM);
  // Waiting for the exit lets the search below cover what is logged during shutdown too. A timeout
  // gives an empty result, which does not equal 0.
  EXPECT_EQ(server_->WaitExit(10s), 0);
  const std::string out = server_->Stdout(), err = server_->Stderr();
  EXPECT_NE(err.find("request failed: unauthorized: not a write token"), std::string::npos) << err;
  // The second token is never sent in this test, so finding it would mean that the settings
  // themselves were written out.
  for (const std::string& token : {kToken, kSecondToken, kWrongToken}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    EXPECT_EQ(metrics->body.find(token), std::string::npos);
  }
}

TEST_F(WriteTokensTest, PreflightNamesAuthorizationAndListsExposeTheirLink) {
  // No item X is stored and no token is sent: the preflight has to succeed without either.
  auto preflight = Request(server_->Port(), "OPTIONS", "/v1/produce/X",
                           {{"Origin", "http://shop.example"},
                            {"Access-Control-Request-Method", "DELETE"},
                            {"Access-Control-Request-Headers", "authorization"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Methods"),
            "OPTIONS, GET, POST, DELETE, PUT, PATCH");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Headers"),
            "Origin, Content-Type, Accept, If-Match, If-None-Match, Authorization");
  EXPECT_EQ(preflight->Header("Access-Control-Max-Age"), "600");

  for (const char* code : {"LINK-1", "LINK-2"}) {
    ASSERT_EQ(Status("POST", "/v1/produce", Bearer(kToken), Item(code)), 201);
  }
  auto page = Request(server_->Port(), "GET", "/v1/produce?limit=1");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->Header("Link")) << "two items, a page of one: a next page";
  EXPECT_EQ(page->Header("Access-Control-Expose-Headers"), "Link, X-Last-Event-ID");
  // Every other answer keeps the fixed CORS headers and exposes only the
  // headers it carries (an item's ETag, a list's feed position).
  const struct {
    // exposed is the whole expected Access-Control-Expose-Headers value, and nullopt demands that
    // the field is absent. The POST goes out without a token, so that row covers the headers of a
    // refused write.
    std::string method, target;
    std::optional<std::string> exposed;
  } others[] = {
      {"GET", "/v1/produce", "X-Last-Event-ID"},
      {"GET", "/v1/produce/LINK-1", "ETag"},
      {"POST", "/v1/produce", std::nullopt},
  };
  for (const auto& [method, target, exposed] : others) {
    SCOPED_TRACE(method + " " + target);
    auto r = Request(server_->Port(), method, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "OPTIONS, GET, POST, DELETE");
    EXPECT_EQ(r->Header("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept");
    EXPECT_EQ(r->Header("Access-Control-Expose-Headers"), exposed);
    // An exposed name is of use only if the same answer carries that header, so its presence is
    // checked as well.
    if (exposed) {
      EXPECT_TRUE(r->Header(*exposed));
    }
  }
}

}  // namespace
}  // namespace catalogue::e2e::write_tokens_test

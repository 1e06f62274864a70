#include "internal/http/write_auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/http.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/router.h"

namespace catalogue::http {
namespace {

using testing::CapturedFd;
using testing::HandledBy;
using testing::MakeRequest;
using testing::Named;

const std::string kToken = "write-token-0123456789abcdef";
const std::string kOtherToken = "other-token-0123456789abcdef";

// A router whose routes are behind WriteTokenRule: every one of the nine
// methods on /item/{id}, and the produce routes over a real catalogue.
class GuardedTable : private testing::TableParts {
 public:
  GuardedTable() {
    auto tokens = auth::ParseTokenSet(kToken + "," + kOtherToken);
    EXPECT_TRUE(tokens);
    router_.WrapRoutes(
        WriteTokenRule(std::make_shared<const auth::TokenSet>(std::move(*tokens)), logger_));
    for (std::string_view m : kMethods) router_.Handle(m, "/item/{id}", Named(std::string(m)));
    ProduceGroup(router_, catalogue_.svc, logger_, /*read_api=*/true);
    chain_ = router_.Chain();
  }

  Response Serve(std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
    Request r = MakeRequest(std::move(method), std::move(target), std::move(headers));
    r.body = std::move(body);
    return testing::AwaitAnswer(chain_, r);
  }

  std::vector<std::string> Codes() const { return catalogue_.Codes(); }
  std::string Log() const { return log_.Text(); }
};

TEST(WriteTokenTest, WriteMethodsNeedOneOfTheTokensAndOthersStayOpen) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Headers headers;
    bool accepted;
  } credentials[] = {
      {"no Authorization", {}, false},
      {"the first token", {{"Authorization", "Bearer " + kToken}}, true},
      {"the second token", {{"Authorization", "Bearer " + kOtherToken}}, true},
      {"the scheme in another case", {{"Authorization", "bEARER " + kToken}}, true},
      {"two spaces after the scheme", {{"Authorization", "Bearer  " + kToken}}, true},
      {"a wrong token", {{"Authorization", "Bearer wrong-token-0123456789abcd"}}, false},
      {"a token's prefix", {{"Authorization", "Bearer " + kToken.substr(0, 20)}}, false},
      {"the token without the scheme", {{"Authorization", kToken}}, false},
      {"another scheme", {{"Authorization", "Basic " + kToken}}, false},
      {"the scheme alone", {{"Authorization", "Bearer"}}, false},
      {"the scheme and a space", {{"Authorization", "Bearer "}}, false},
      {"two fields",
       {{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer " + kToken}},
       false},
  };
  GuardedTable table;
  for (std::string_view method : kMethods) {
    for (const auto& c : credentials) {
      SCOPED_TRACE(std::string(method) + " with " + c.name);
      const Response res = table.Serve(std::string(method), "/item/a1", c.headers);
      if (IsWriteMethod(method) && !c.accepted) {
        EXPECT_EQ(res.status, 401);
        EXPECT_EQ(res.body, "{\"message\":\"Unauthorized\"}\n");
        EXPECT_EQ(res.header[bhttp::field::www_authenticate], "Bearer realm=\"produce\"");
        EXPECT_EQ(HandledBy(res), "");
      } else {
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(HandledBy(res), method);
        EXPECT_EQ(res.header.count(bhttp::field::www_authenticate), 0u);
      }
    }
  }
  const std::string log = table.Log();
  EXPECT_NE(log.find("request failed: unauthorized: no bearer token"), std::string::npos) << log;
  EXPECT_NE(log.find("request failed: unauthorized: not a write token"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken.substr(0, 16)), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-token"), std::string::npos) << log;
}

TEST(WriteTokenTest, RefusedWritesStoreAndDeleteNothing) {
  GuardedTable table;
  const std::string item =
      R"([{"code":"A12T-4GH7-QPL9-3N4M","name":"Lettuce","price":{"amount":346,"currency":"USD"}}])";
  const std::pair<std::string, std::string> good{"Authorization", "Bearer " + kToken};
  const std::pair<std::string, std::string> bad{"Authorization", "Bearer " + kToken + "x"};

  EXPECT_EQ(table.Serve("POST", "/v1/produce", {bad}, item).status, 401);
  EXPECT_EQ(table.Serve("POST", "/v1/produce/", {}, item).status, 401);
  EXPECT_TRUE(table.Codes().empty());
  EXPECT_EQ(table.Serve("POST", "/v1/produce", {good}, item).status, 201);
  EXPECT_EQ(table.Codes(), std::vector<std::string>{"A12T-4GH7-QPL9-3N4M"});

  EXPECT_EQ(table.Serve("DELETE", "/v1/produce/a12t-4gh7-qpl9-3n4m", {bad}).status, 401);
  EXPECT_EQ(table.Serve("GET", "/v1/produce/a12t-4gh7-qpl9-3n4m", {}).status, 200);
  EXPECT_EQ(table.Serve("DELETE", "/v1/produce/a12t-4gh7-qpl9-3n4m", {good}).status, 204);
  EXPECT_TRUE(table.Codes().empty());
}

TEST(WriteTokenTest, TheRoutersOwnAnswersAreUnchanged) {
  GuardedTable table;
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"POST", "/nowhere", 404},        // no route: 404 before any token
      {"DELETE", "/v1/produce", 405},   // a route without DELETE: 405
      {"PURGE", "/v1/produce", 405},    // a method outside the nine
      {"GET", "/v1/produce/", 200},     // reads stay open
      {"OPTIONS", "/v1/produce", 405},  // no preflight route in this table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(table.Serve(c.method, c.target, {}).status, c.status);
  }
}

}  // namespace
}  // namespace catalogue::http

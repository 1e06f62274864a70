#include "internal/http/produce.h"

#include <gtest/gtest.h>

#include "internal/http/pipeline_testing.h"
#include "internal/produce/models.h"

namespace http {
namespace {

using testing::CapturedFd;
using testing::FakeWriter;
using testing::MakeRequest;

// Records what Add was given and answers with a chosen result.
class FakeService : public ProduceService {
 public:
  errors::Status Add(std::vector<produce::Item> items) override {
    added.push_back(std::move(items));
    if (fail) return errors::Fail(*fail);
    return {};
  }
  errors::Result<std::vector<produce::Item>> All() override { return added.at(0); }
  errors::Result<produce::Item> Get(std::string_view) override { return produce::Item{}; }
  errors::Status Remove(const produce::Item&) override { return {}; }

  std::vector<std::vector<produce::Item>> added;
  std::optional<errors::Error> fail;
};

const char kTwoItems[] =
    R"([{"code":"A12T-4GH7-QPL9-3N4M","name":"Lettuce","price":{"amount":346,"currency":"usd"}},)"
    R"({"code":"E5T6-9UI3-TH15-QR88","name":"Peach","price":null}])";

TEST(HandleAddProduceTest, Answers) {
  const errors::Error readFailure{"http: request body too large"};
  const errors::Error refused{"record already exists"};
  struct Case {
    std::string name;
    std::string body;
    std::optional<errors::Error> bodyError;
    std::optional<errors::Error> addFails;
    int wantStatus;
    std::string wantBody;
    std::optional<std::size_t> wantAdded;  // items handed to Add, when it is called
    std::string wantLogged;                // part of the "request failed" line, or none
  };
  const Case cases[] = {
      {"two items", kTwoItems, std::nullopt, std::nullopt, 201, "", 2, ""},
      {"empty array", "[]", std::nullopt, std::nullopt, 201, "", 0, ""},
      {"null", "null", std::nullopt, std::nullopt, 201, "", 0, ""},
      {"read failure", kTwoItems, readFailure, std::nullopt, 400, "{\"message\":\"Bad Request\"}\n",
       std::nullopt, "request failed: http: request body too large"},
      {"empty body", "", std::nullopt, std::nullopt, 400, "{\"message\":\"Bad Request\"}\n",
       std::nullopt, "request failed: "},
      {"object", R"({"code":"x"})", std::nullopt, std::nullopt, 400,
       "{\"message\":\"Bad Request\"}\n", std::nullopt,
       "request failed: json: the produce list is not an array"},
      {"text after the array", "[] x", std::nullopt, std::nullopt, 400,
       "{\"message\":\"Bad Request\"}\n", std::nullopt, "request failed: "},
      {"refused", kTwoItems, std::nullopt, refused, 500,
       "{\"message\":\"Internal Server Error\"}\n", 2, "request failed: record already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.fail = c.addFails;
    CapturedFd log;
    logging::Logger logger(logging::Level::Debug, log.Fd());
    Request r = MakeRequest("POST", "/v1/produce");
    r.body = c.body;
    r.bodyError = c.bodyError;
    FakeWriter w;
    handleAddProduce(svc, logger, w, r);
    EXPECT_EQ(w.status, c.wantStatus);
    EXPECT_EQ(w.body, c.wantBody);
    if (c.wantAdded) {
      ASSERT_EQ(svc.added.size(), 1u);
      EXPECT_EQ(svc.added[0].size(), *c.wantAdded);
    } else {
      EXPECT_TRUE(svc.added.empty());
    }
    std::string logged = log.Text();
    if (c.wantLogged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find("level=error"), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.wantLogged), std::string::npos) << logged;
    }
  }
}

TEST(HandleAddProduceTest, ItemsReachTheServiceUnchanged) {
  FakeService svc;
  CapturedFd log;
  logging::Logger logger(logging::Level::Debug, log.Fd());
  Request r = MakeRequest("POST", "/v1/produce/");
  r.body = kTwoItems;
  FakeWriter w;
  handleAddProduce(svc, logger, w, r);
  ASSERT_EQ(svc.added.size(), 1u);
  const std::vector<produce::Item> want = {
      {"A12T-4GH7-QPL9-3N4M", "Lettuce", produce::MoneyValue(346, "USD")},
      {"E5T6-9UI3-TH15-QR88", "Peach", std::nullopt},
  };
  EXPECT_EQ(svc.added[0], want);
}

TEST(HandleAddProduceTest, PriceFailureUnwinds) {
  FakeService svc;
  CapturedFd log;
  logging::Logger logger(logging::Level::Debug, log.Fd());
  Request r = MakeRequest("POST", "/v1/produce");
  r.body = R"([{"code":"a","name":"b","price":{"currency":"USD"}}])";
  FakeWriter w;
  EXPECT_THROW(handleAddProduce(svc, logger, w, r), produce::PriceError);
  EXPECT_TRUE(svc.added.empty());
  EXPECT_FALSE(w.status.has_value());
  EXPECT_EQ(log.Text(), "");
}

TEST(ProduceGroupTest, RoutesBothSpellingsToTheHandler) {
  auto svc = std::make_shared<FakeService>();
  CapturedFd log;
  auto logger = std::make_shared<logging::Logger>(logging::Level::Debug, log.Fd());
  Router root;
  root.Route("/v1", [&](Router& v1) { produceGroup(v1, svc, logger); });
  struct Case {
    std::string method, path;
    int want;
  };
  const Case cases[] = {
      {"POST", "/v1/produce", 201},   {"POST", "/v1/produce/", 201},  {"GET", "/v1/produce/", 405},
      {"POST", "/v1/produce//", 404}, {"POST", "/v1/produce/x", 404}, {"POST", "/v1", 404},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest(c.method, c.path);
    r.body = "[]";
    FakeWriter w;
    root.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.want) << c.method << " " << c.path;
  }
  EXPECT_EQ(svc->added.size(), 2u);
}

}  // namespace
}  // namespace http

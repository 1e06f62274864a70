#include "internal/http/middleware.h"

#include <gtest/gtest.h>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/http/health.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/router.h"
#include "internal/http/server_testing.h"
#include "tests/e2e/harness.h"

namespace catalogue::http {
namespace {

using testing::Answering;
using testing::MakeRequest;
using testing::RunningServer;
using testing::Serve;

// How many fields of the answer have the name, compared without regard to case.
std::size_t Count(const e2e::Response& r, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(r.headers.begin(), r.headers.end(), [&](auto& f) {
    return boost::beast::iequals(f.first, name);
  }));
}

// The texts the service is known by, written out once: every other test
// takes them from the table.
TEST(FixedResponseHeadersTest, AreTheJSONTypeAndTheFourCrossOriginHeaders) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "OPTIONS, GET, POST, DELETE"},
      {"Access-Control-Allow-Headers", "Origin, Content-Type, Accept"},
      {"Access-Control-Max-Age", "600"},
  };
  EXPECT_EQ(FixedResponseHeaders(), want);
}

TEST(SetResponseHeadersTest, StageSharesOneHeaderSetAndCallsNext) {
  Stage stage = SetResponseHeaders(FixedResponseHeaders());
  const HeaderSet* first = nullptr;
  for (int round = 0; round < 2; ++round) {  // the stage is reused across requests
    SCOPED_TRACE(round);
    Request r = MakeRequest("GET", "/health");
    bool called = false;
    Response res = Serve(stage, Answering([&](Request&) {
                           called = true;
                           return Response{.status = 201, .header = {}, .body = "x"};
                         }),
                         r);
    EXPECT_TRUE(called);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "x");
    EXPECT_EQ(res.header.begin(), res.header.end()) << "the answer's own fields are left alone";
    ASSERT_NE(res.preset, nullptr);
    EXPECT_EQ(res.preset->Serialized(),
              "Content-Type: application/json\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: OPTIONS, GET, POST, DELETE\r\n"
              "Access-Control-Allow-Headers: Origin, Content-Type, Accept\r\n"
              "Access-Control-Max-Age: 600\r\n");
    if (first == nullptr) first = res.preset;
    EXPECT_EQ(res.preset, first) << "built once, not per request";
  }
}

// The service's fixed headers as they reach a client through the server core,
// for the router's own answers and a handler's.
TEST(SetResponseHeadersTest, EveryAnswerCarriesTheFixedHeadersOnceOnTheWire) {
  Router router;
  router.Use(SetResponseHeaders(FixedResponseHeaders()));
  router.Get("/health", HandleHealth);
  router.Get("/own-type", Answering([](Request&) {
               Response res;
               // Lower case on purpose: names compare without regard to case.
               res.header.set("content-type", "text/csv");
               return res;
             }));
  RunningServer s(router.Chain());

  struct Case {
    std::string method, target;
    int status;
    std::string content_type;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "application/json"},
      {"PUT", "/health", 405, "application/json"},
      {"PURGE", "/nowhere", 405, "application/json"},
      {"GET", "/nowhere", 404, "text/plain; charset=utf-8"},
      {"GET", "/own-type", 200, "text/csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = e2e::Request(s.Port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    for (const auto& [name, value] : kFixedResponseHeaders) {
      EXPECT_EQ(Count(*r, name), 1u) << name;
      EXPECT_EQ(r->Header(name), name == "Content-Type" ? c.content_type : value) << name;
    }
  }
}

TEST(SetResponseHeadersTest, AnswerOverridesAPresetFieldOfAnyNameAndSpelling) {
  Router router;
  // A name the field table does not know, and a known one spelled otherwise.
  router.Use(SetResponseHeaders({{"X-Preset", "preset"}, {"cache-control", "no-store"}}));
  router.Get("/own", Answering([](Request&) {
               Response res;
               res.header.set("x-preset", "own");
               res.header.set("Cache-Control", "max-age=1");
               return res;
             }));
  router.Get("/none", Answering([](Request&) { return Response{}; }));
  RunningServer s(router.Chain());

  auto own = e2e::Request(s.Port(), "GET", "/own");
  ASSERT_TRUE(own);
  EXPECT_EQ(Count(*own, "X-Preset"), 1u);
  EXPECT_EQ(own->Header("X-Preset"), "own");
  EXPECT_EQ(Count(*own, "Cache-Control"), 1u);
  EXPECT_EQ(own->Header("Cache-Control"), "max-age=1");

  auto none = e2e::Request(s.Port(), "GET", "/none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Header("X-Preset"), "preset");
  EXPECT_EQ(none->Header("Cache-Control"), "no-store");
  // The preset name goes out as it was given.
  auto spelled = std::find_if(none->headers.begin(), none->headers.end(),
                              [](auto& f) { return f.first == "cache-control"; });
  EXPECT_NE(spelled, none->headers.end());
}

}  // namespace
}  // namespace catalogue::http

#include "internal/http/middleware.h"

#include <gtest/gtest.h>

#include "internal/http/pipeline_testing.h"

namespace http {
namespace {

using testing::FakeWriter;
using testing::MakeRequest;
using testing::Serve;

TEST(SetResponseHeadersTest, FixedHeadersReplaceEarlierValues) {
  const std::pair<std::string_view, std::string_view> want[] = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "OPTIONS, GET, POST, DELETE"},
      {"Access-Control-Allow-Headers", "Origin, Content-Type, Accept"},
      {"Access-Control-Max-Age", "600"},
  };
  EXPECT_EQ(fixedResponseHeaders().size(), std::size(want));

  Stage stage = setResponseHeaders(fixedResponseHeaders());
  for (int round = 0; round < 2; ++round) {  // the stage is reused across requests
    FakeWriter w;
    w.header.insert("Content-Type", "text/html");
    w.header.insert("Content-Type", "text/plain");
    Request r = MakeRequest("GET", "/health");
    bool called = false;
    Serve(
        stage, [&](ResponseWriter&, Request&) { called = true; }, w, r);
    EXPECT_TRUE(called);
    for (auto [name, value] : want) {
      EXPECT_EQ(w.header.count(name), 1u) << name;
      EXPECT_EQ(w.header[name], value) << name;
    }
  }
}

TEST(SetResponseHeadersTest, HandlerMayReplaceOne) {
  FakeWriter w;
  Request r = MakeRequest("GET", "/nowhere");
  Serve(
      setResponseHeaders(fixedResponseHeaders()),
      [](ResponseWriter& rw, Request&) {
        rw.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
        rw.WriteHeader(404);
      },
      w, r);
  EXPECT_EQ(w.header["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(w.header["Access-Control-Max-Age"], "600");
}

}  // namespace
}  // namespace http

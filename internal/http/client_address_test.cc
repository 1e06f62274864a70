#include "internal/http/client_address.h"

#include <gtest/gtest.h>

#include "internal/http/pipeline_testing.h"

namespace http {
namespace {

using testing::Answering;
using testing::MakeRequest;
using testing::Serve;

TEST(ClientAddressStageTest, ForwardingRules) {
  struct Case {
    std::string_view peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::string remote = "192.0.2.7:41000";
  const Case cases[] = {
      {"127.0.0.1", {}, remote},
      {"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}, "1.2.3.4"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4,5.6.7.8"}}, "1.2.3.4,5.6.7.8"},
      {"127.0.0.1", {{"X-Forwarded-For", "not an address"}}, "not an address"},
      {"127.0.0.1", {{"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "1.2.3.4"}}, "9.9.9.9"},
      {"127.0.0.1", {{"X-Real-IP", ""}, {"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"127.0.0.1", {{"x-real-ip", "9.9.9.9, 8.8.8.8"}}, "9.9.9.9, 8.8.8.8"},
      {"127.0.0.1", {{"X-Forwarded-For", ""}}, remote},
      {"::1", {{"X-Real-IP", "2001:db8::5"}}, "2001:db8::5"},
      // An untrusted peer's headers are ignored.
      {"203.0.113.1", {{"X-Real-IP", "9.9.9.9"}}, remote},
      {"203.0.113.1", {{"X-Forwarded-For", "1.2.3.4"}}, remote},
  };
  auto trusted = std::make_shared<const netaddr::Networks>(
      *netaddr::ParseNetworks("127.0.0.1,::1", "trusted proxy"));
  for (const Case& c : cases) {
    Request r = MakeRequest("GET", "/", c.headers);
    r.peerIP = std::string(c.peer);
    std::string seen;
    Response res = Serve(ClientAddressStage(trusted), Answering([&](Request& req) {
                           seen = req.remoteAddr;
                           return Response{.status = 204, .header = {}, .body = {}};
                         }),
                         r);
    EXPECT_EQ(seen, c.want) << c.peer;
    EXPECT_EQ(r.peerIP, c.peer);
    EXPECT_EQ(res.status, 204) << "next's answer comes back";
  }
}

TEST(ClientAddressStageTest, EmptyListTrustsNoOne) {
  auto trusted =
      std::make_shared<const netaddr::Networks>(*netaddr::ParseNetworks("", "trusted proxy"));
  Request r = MakeRequest("GET", "/", {{"X-Real-IP", "9.9.9.9"}});
  r.peerIP = "127.0.0.1";
  bool called = false;
  Serve(ClientAddressStage(trusted), Answering([&](Request&) {
          called = true;
          return Response{};
        }),
        r);
  EXPECT_TRUE(called);
  EXPECT_EQ(r.remoteAddr, "192.0.2.7:41000");
}

}  // namespace
}  // namespace http

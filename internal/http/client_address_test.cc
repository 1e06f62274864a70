#include "internal/http/client_address.h"

#include <gtest/gtest.h>

#include "internal/http/pipeline_testing.h"

namespace http {
namespace {

using testing::FakeWriter;
using testing::MakeRequest;
using testing::Serve;

TEST(TrustedProxiesTest, ParseRejectsMalformedEntriesByName) {
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"abc", "\"abc\""},
      {"10.0.0.0/33", "\"10.0.0.0/33\""},
      {"::1/129", "\"::1/129\""},
      {"10.0.0.1/", "\"10.0.0.1/\""},
      {"10.0.0.1/8x", "\"10.0.0.1/8x\""},
      {"10.0.0.1/-1", "\"10.0.0.1/-1\""},
      {"10.0.0.1/+8", "\"10.0.0.1/+8\""},
      {"2001:db8::/-0", "\"2001:db8::/-0\""},
      {"10.0.0.256", "\"10.0.0.256\""},
      {"127.0.0.1:80", "\"127.0.0.1:80\""},
      {"[::1]", "\"[::1]\""},
      {"127.0.0.1, 10.0.0.0/8, bogus/3", "\"bogus/3\""},
      {"127.0.0.1,,10.0.0.1", "\"\""},
      {"127.0.0.1,", "\"\""},
  };
  for (auto [text, named] : bad) {
    errors::Result<TrustedProxies> got = ParseTrustedProxies(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().Message().find(named), std::string::npos) << got.error();
  }
}

TEST(TrustedProxiesTest, Contains) {
  struct Case {
    std::string_view list;
    std::string_view ip;
    bool want;
  };
  const Case cases[] = {
      {kDefaultTrustedProxies, "127.0.0.1", true},
      {kDefaultTrustedProxies, "127.255.255.254", true},
      {kDefaultTrustedProxies, "128.0.0.1", false},
      {kDefaultTrustedProxies, "10.255.255.255", true},
      {kDefaultTrustedProxies, "11.0.0.0", false},
      {kDefaultTrustedProxies, "172.16.0.1", true},
      {kDefaultTrustedProxies, "172.31.255.255", true},
      {kDefaultTrustedProxies, "172.32.0.1", false},
      {kDefaultTrustedProxies, "192.168.1.1", true},
      {kDefaultTrustedProxies, "192.169.0.1", false},
      {kDefaultTrustedProxies, "8.8.8.8", false},
      {kDefaultTrustedProxies, "::1", true},
      {kDefaultTrustedProxies, "::2", false},
      {kDefaultTrustedProxies, "fd12:3456::1", true},
      {kDefaultTrustedProxies, "fe80::1", false},
      {kDefaultTrustedProxies, "2001:db8::1", false},
      {kDefaultTrustedProxies, "::ffff:10.1.2.3", true},
      {kDefaultTrustedProxies, "::ffff:8.8.8.8", false},
      {kDefaultTrustedProxies, "", false},
      {kDefaultTrustedProxies, "localhost", false},
      {kDefaultTrustedProxies, "127.0.0.1:80", false},
      {"", "127.0.0.1", false},
      {"  ", "127.0.0.1", false},
      {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.9", "203.0.113.10", false},
      {" 203.0.113.9 , 2001:db8::/32 ", "2001:db8:ffff::1", true},
      // Host bits in a range are ignored.
      {"10.1.2.3/8", "10.9.9.9", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "198.51.100.1", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const Case& c : cases) {
    errors::Result<TrustedProxies> trusted = ParseTrustedProxies(c.list);
    ASSERT_TRUE(trusted.has_value()) << c.list << ": " << trusted.error();
    EXPECT_EQ(trusted->Contains(c.ip), c.want) << c.list << " / " << c.ip;
  }
}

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
  auto trusted = std::make_shared<const TrustedProxies>(*ParseTrustedProxies("127.0.0.1,::1"));
  for (const Case& c : cases) {
    Request r = MakeRequest("GET", "/", c.headers);
    r.peerIP = std::string(c.peer);
    FakeWriter w;
    std::string seen;
    Serve(
        clientAddressStage(trusted), [&](ResponseWriter&, Request& req) { seen = req.remoteAddr; },
        w, r);
    EXPECT_EQ(seen, c.want) << c.peer;
    EXPECT_EQ(r.peerIP, c.peer);
  }
}

TEST(ClientAddressStageTest, EmptyListTrustsNoOne) {
  auto trusted = std::make_shared<const TrustedProxies>(*ParseTrustedProxies(""));
  Request r = MakeRequest("GET", "/", {{"X-Real-IP", "9.9.9.9"}});
  r.peerIP = "127.0.0.1";
  FakeWriter w;
  bool called = false;
  Serve(
      clientAddressStage(trusted), [&](ResponseWriter&, Request&) { called = true; }, w, r);
  EXPECT_TRUE(called);
  EXPECT_EQ(r.remoteAddr, "192.0.2.7:41000");
}

}  // namespace
}  // namespace http

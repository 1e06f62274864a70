#include "internal/http/client_address.h"

#include <gtest/gtest.h>

#include "internal/http/pipeline_testing.h"

namespace catalogue::http {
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
      // The first hop must be an address: without the space it is not.
      {"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4,5.6.7.8"}}, remote},
      {"127.0.0.1", {{"X-Forwarded-For", "not an address"}}, remote},
      {"127.0.0.1", {{"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "1.2.3.4"}}, "9.9.9.9"},
      {"127.0.0.1", {{"X-Real-IP", ""}, {"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"127.0.0.1", {{"x-real-ip", "9.9.9.9, 8.8.8.8"}}, remote},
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
    r.peer_ip = std::string(c.peer);
    std::string seen;
    // A new stage for each case has a new number, so the answer the thread remembers from an
    // earlier case is not used. The address is read inside the handler, to show that the change is
    // made before the next step runs.
    Response res = Serve(ClientAddressStage(trusted), Answering([&](Request& req) {
                           seen = req.remote_addr;
                           return Response{.status = 204, .header = {}, .body = {}};
                         }),
                         r);
    EXPECT_EQ(seen, c.want) << c.peer;
    // The stage writes only remote_addr; the peer stays known to whatever comes after it.
    EXPECT_EQ(r.peer_ip, c.peer);
    EXPECT_EQ(res.status, 204) << "next's answer comes back";
  }
}

// A trusted peer's forwarded value is taken only when it is one IP address,
// written as it came; anything else leaves the peer's own address.
TEST(ClientAddressStageTest, ForwardedValueMustBeAnAddress) {
  struct Case {
    std::string name;
    std::string value;
    bool taken;
  };
  const std::string remote = "192.0.2.7:41000";
  // The longest IPv6 text has 45 characters; the address-like overlong row adds one digit to it,
  // for 46.
  const std::vector<Case> cases = {
      {"IPv4", "6.6.6.6", true},
      {"IPv4 limits", "255.255.255.255", true},
      {"IPv6 compressed", "2001:db8::5", true},
      {"IPv6 upper case, kept as written", "2001:DB8::A", true},
      {"IPv6 full", "2001:0db8:0000:0000:0000:0000:0000:0005", true},
      {"IPv6 unspecified", "::", true},
      {"IPv4-mapped IPv6", "::ffff:6.6.6.6", true},
      {"longest IPv6 text", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true},
      {"a quote and more", "6.6.6.6 \" forged", false},
      {"a quote alone", "\"6.6.6.6\"", false},
      {"space inside", "6.6.6.6 6.6.6.7", false},
      {"tab inside", "6.6.6.6\t7", false},
      {"line feed", "6.6.6.6\nforged line", false},
      {"carriage return", "6.6.6.6\r", false},
      {"NUL after an address", std::string("6.6.6.6\0", 8), false},
      {"NUL then more", std::string("6.6.6.6\0 forged", 15), false},
      {"escape sequence", "\x1b[31m6.6.6.6", false},
      {"DEL", "6.6.6.6\x7f", false},
      {"non-ASCII", "6.6.6.\xd9\xa6", false},
      {"overlong", std::string(8000, '1'), false},
      {"overlong but address-like", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", false},
      {"IPv4 with port", "6.6.6.6:80", false},
      {"IPv6 in brackets", "[2001:db8::5]", false},
      {"IPv6 in brackets with port", "[2001:db8::5]:443", false},
      {"IPv6 with zone", "fe80::1%eth0", false},
      {"CIDR range", "10.0.0.0/8", false},
      {"octet out of range", "6.6.6.256", false},
      {"three octets", "6.6.6", false},
      {"leading zero", "06.6.6.6", false},
      {"hex octet", "0x6.6.6.6", false},
      {"host name", "localhost", false},
      {"comma list", "6.6.6.6,7.7.7.7", false},
      {"IPv6 with two ::", "2001::db8::5", false},
  };
  auto trusted = std::make_shared<const netaddr::Networks>(
      *netaddr::ParseNetworks("127.0.0.1", "trusted proxy"));
  // No value contains ", ", so X-Forwarded-For reaches the address check as whole as X-Real-IP
  // does, and both headers share one set of expectations.
  for (const char* header : {"X-Real-IP", "X-Forwarded-For"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(header) + ": " + c.name);
      Request r = MakeRequest("GET", "/", {{header, c.value}});
      r.peer_ip = "127.0.0.1";
      std::string seen;
      Serve(ClientAddressStage(trusted), Answering([&](Request& req) {
              seen = req.remote_addr;
              return Response{};
            }),
            r);
      // Compared as text, so an accepted address must not be rewritten: 2001:DB8::A keeps its
      // capitals.
      EXPECT_EQ(seen, c.taken ? c.value : remote);
    }
  }
  // An X-Real-IP that is no address is not replaced by X-Forwarded-For: the
  // peer's own address stands.
  Request r =
      MakeRequest("GET", "/", {{"X-Real-IP", "6.6.6.6 \" forged"}, {"X-Forwarded-For", "1.2.3.4"}});
  r.peer_ip = "127.0.0.1";
  // The header is chosen by whether X-Real-IP is empty, before the address check, so a bad value
  // there leaves no second choice.
  Serve(ClientAddressStage(trusted), Answering([&](Request&) { return Response{}; }), r);
  EXPECT_EQ(r.remote_addr, remote);
}

// Each stage answers by its own list, for every peer in turn, however the
// requests of several stages and peers interleave on one thread.
TEST(ClientAddressStageTest, EachStageJudgesEachPeerByItsOwnList) {
  auto loopback = std::make_shared<const netaddr::Networks>(
      *netaddr::ParseNetworks("127.0.0.1", "trusted proxy"));
  auto private10 = std::make_shared<const netaddr::Networks>(
      *netaddr::ParseNetworks("10.0.0.0/8", "trusted proxy"));
  // Both handlers are built once and used for all the rows, so each keeps its stage number and the
  // thread's remembered answer can come into play between rows.
  const Handler seeLoopback = ClientAddressStage(loopback)(Answering(
      [](Request& req) { return Response{.status = 200, .header = {}, .body = req.remote_addr}; }));
  const Handler seePrivate = ClientAddressStage(private10)(Answering(
      [](Request& req) { return Response{.status = 200, .header = {}, .body = req.remote_addr}; }));
  struct Case {
    const Handler* stage;
    std::string peer;
    bool forwarded;
  };
  const Case cases[] = {
      {&seeLoopback, "127.0.0.1", true}, {&seePrivate, "127.0.0.1", false},
      {&seeLoopback, "127.0.0.1", true}, {&seeLoopback, "10.1.2.3", false},
      {&seePrivate, "10.1.2.3", true},   {&seePrivate, "10.1.2.4", true},
      {&seePrivate, "127.0.0.1", false}, {&seeLoopback, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    Request r = MakeRequest("GET", "/", {{"X-Real-IP", "9.9.9.9"}});
    r.peer_ip = c.peer;
    EXPECT_EQ(testing::AwaitAnswer(*c.stage, r).body, c.forwarded ? "9.9.9.9" : "192.0.2.7:41000");
  }
}

TEST(ClientAddressStageTest, EmptyListTrustsNoOne) {
  auto trusted =
      std::make_shared<const netaddr::Networks>(*netaddr::ParseNetworks("", "trusted proxy"));
  Request r = MakeRequest("GET", "/", {{"X-Real-IP", "9.9.9.9"}});
  r.peer_ip = "127.0.0.1";
  // Shows that an untrusted peer's request still reaches the handler. Without it, the unchanged
  // address below would also pass if the request had been stopped.
  bool called = false;
  Serve(ClientAddressStage(trusted), Answering([&](Request&) {
          called = true;
          return Response{};
        }),
        r);
  EXPECT_TRUE(called);
  EXPECT_EQ(r.remote_addr, "192.0.2.7:41000");
}

}  // namespace
}  // namespace catalogue::http

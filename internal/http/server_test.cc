#include "internal/http/server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "internal/http/server_testing.h"
#include "tests/e2e/harness.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::RunningServer;

TEST(ServerTest, AnswersWithDateAndContentLength) {
  RunningServer s(Echo);
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /echo?x=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("Content-Length"), "5");
  ASSERT_TRUE(r->Header("Date"));
  EXPECT_TRUE(r->Header("Date")->ends_with(" GMT"));
  EXPECT_EQ(r->Header("X-Echo-Method"), "POST");
  EXPECT_EQ(r->Header("X-Echo-Target"), "/echo?x=1");
  EXPECT_EQ(r->Header("X-Echo-Path"), "/echo");
  EXPECT_EQ(r->Header("X-Echo-Host"), "example.com");
  EXPECT_EQ(r->Header("X-Echo-Peer"), "127.0.0.1");
  EXPECT_TRUE(r->Header("X-Echo-Remote")->starts_with("127.0.0.1:"));
  EXPECT_FALSE(r->Header("Connection"));
}

TEST(ServerTest, KeepAliveServesSeveralRequests) {
  RunningServer s(Echo);
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    std::string body = fmt::format("n{}", i);
    ASSERT_TRUE(c->Send("POST /k HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n" + body));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
  EXPECT_FALSE(c->Closed(100ms));
}

}  // namespace
}  // namespace http

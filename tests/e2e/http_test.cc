// The HTTP server and router through the real binary: probes, router
// answers, connection handling and HTTP/1.1 framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/shared_server.h"

namespace catalogue::e2e {
namespace {

// One server for the whole suite: these cases do not change its state.
class HttpTest : public SharedServerTest<HttpTest> {
 protected:
  // Uses EXPECT because a gtest ASSERT expands to a bare return, which a function with a return
  // value cannot contain. A failed connection is recorded as a test failure and the null pointer
  // is still returned.
  static std::unique_ptr<Connection> Open() {
    auto c = Connection::Open(Port());
    EXPECT_TRUE(c);
    return c;
  }
};

// Header gives an optional, and an empty one equals no string, so a missing Content-Length fails
// like a wrong one. For the router's 404 body, "404 page not found\n", the header must read 19.
void ExpectFramed(const Response& r) {
  EXPECT_TRUE(r.Header("Date")) << r.status;
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << r.status;
}

TEST_F(HttpTest, ProbesAnswer200WithAnEmptyBody) {
  for (std::string path : {"/health", "/ready"}) {
    SCOPED_TRACE(path);
    auto r = Request(Port(), "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->body, "");
    ExpectFramed(*r);
  }
}

// The table fixes the order of the router's checks: PURGE on /nowhere gives 405, so an unknown
// method is refused before the path is looked up. Paths match exactly, so a trailing slash,
// another letter case or an escape such as %65 for "e" gives 404, while a query string is ignored.
TEST_F(HttpTest, RouterAnswers) {
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"HEAD", "/health", 405},     {"POST", "/health", 405},        {"OPTIONS", "/ready", 405},
      {"DELETE", "/ready", 405},    {"GET", "/v1/produce/", 405},    {"PUT", "/v1/produce", 405},
      {"PURGE", "/health", 405},    {"PURGE", "/nowhere", 405},      {"GET", "/health/", 404},
      {"GET", "/ready/", 404},      {"GET", "/Health", 404},         {"GET", "/", 404},
      {"POST", "/v1", 404},         {"POST", "/v1/", 404},           {"POST", "/v1/produce/x", 404},
      {"POST", "/V1/produce", 404}, {"GET", "/health?probe=1", 200}, {"GET", "/h%65alth", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Request(Port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    ExpectFramed(*r);
    // Holds for every row, the 405 answers included.
    EXPECT_FALSE(r->Header("Allow"));
    if (c.status == 405) {
      EXPECT_EQ(r->body, "");
    }
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(HttpTest, KeepAliveAndPipelining) {
  auto c = Open();
  // All four requests go out in one write, so the server has to find each boundary itself. The PUT
  // is refused, yet its three body bytes must still be consumed, or the next request line would
  // begin with "abcGET".
  ASSERT_TRUE(
      c->Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
              "GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n"
              "PUT /ready HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
              "GET /ready HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Answers must come back in the order of the requests.
  for (int want : {200, 404, 405, 200}) {
    auto r = c->Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->status, want);
    // HTTP/1.1 connections persist by default, so nothing needs announcing.
    EXPECT_FALSE(r->Header("Connection"));
  }
  // Still open for more.
  ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTest, HTTP10ClosesUnlessKeepAliveAsked) {
  {
    auto c = Open();
    ASSERT_TRUE(c->Send("GET /health HTTP/1.0\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection"), "close");
    // The header only announces the close; this checks that the socket really ends.
    EXPECT_TRUE(c->Closed(2s));
  }
  {
    auto c = Open();
    // The second pass reuses the same connection, which shows that the first answer left it open.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c->Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto r = c->Read();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("Connection"), "keep-alive");
    }
  }
}

// Two chunks of one byte each join into "[]", an empty batch that is answered 201. The GET follows
// the zero-length chunk directly, so its 200 shows that reading stopped exactly at the end of the
// body.
TEST_F(HttpTest, ChunkedBodyIsReadWhole) {
  auto c = Open();
  ASSERT_TRUE(
      c->Send("POST /v1/produce HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
              "1\r\n[\r\n1\r\n]\r\n0\r\n\r\n"
              "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTest, ContinueBeforeTheBody) {
  auto c = Open();
  ASSERT_TRUE(c->Send(
      "POST /v1/produce HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until the interim answer arrives. The comparison is exact, so a final
  // status among the bytes read here would fail it.
  EXPECT_EQ(c->ReadRaw(500ms), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send("[]"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
}

// The host in the target differs from the Host header, and neither affects the route. Only the
// path counts, with the same exact matching as for plain targets.
TEST_F(HttpTest, AbsoluteFormRoutesByPath) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"http://example.com/health", 200},
      {"http://example.com:8080/ready?x=1", 200},
      {"http://example.com/health/", 404},
  };
  for (const auto& [target, status] : cases) {
    auto c = Open();
    ASSERT_TRUE(c->Send("GET " + target + " HTTP/1.1\r\nHost: other\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
  }
}

// The two pads bracket the limit of 65536 bytes: 60 KiB is 61440 and passes, 65 KiB is 66560 and
// is refused. The request line and the other header bytes add only 42, so they do not change which
// side a case falls on.
TEST_F(HttpTest, HeaderSectionOver64KiBAnswers431) {
  {
    auto c = Open();
    ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(60 * 1024, 'p') +
                        "\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto c = Open();
  ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(65 * 1024, 'p') +
                      "\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->Header("Connection"), "close");
  ExpectFramed(*r);
  EXPECT_TRUE(c->Closed(2s));
}

// The cases are a request line without its parts, an invalid percent escape, HTTP/1.1 without Host
// and a header line without a colon. A valid escape is not malformed: /h%65alth gets 404 in
// RouterAnswers.
TEST_F(HttpTest, MalformedRequestAnswers400AndCloses) {
  for (std::string raw :
       {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "GET /health HTTP/1.1\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: h\r\nNo Colon\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    auto c = Open();
    ASSERT_TRUE(c->Send(raw));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Connection"), "close");
    ExpectFramed(*r);
    EXPECT_TRUE(c->Closed(2s));
  }
}

// The server and its log are shared by the suite, so each request carries its own X-Request-Id by
// which its log line can be found.
TEST_F(HttpTest, DualStackPeerAddresses) {
  auto v4 = Request(Port(), "GET", "/health", {{"X-Request-Id", "dual-v4"}});
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->status, 200);
  auto c = Connection::Open(Port(), "::1");
  if (!c) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: h\r\nX-Request-Id: dual-v6\r\n\r\n"));
  auto v6 = c->Read();
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->status, 200);
  // The request log shows IPv4 peers as plain IPv4 and IPv6 peers bracketed.
  // The two requests were served on different connections, so their lines
  // may reach the log in either order: wait for both.
  EXPECT_TRUE(server_->WaitForStdout("[dual-v6]", 2s));
  EXPECT_TRUE(server_->WaitForStdout("[dual-v4]", 2s));
  // Copied only after both waits, so that one snapshot holds both ids.
  const std::string out = server_->Stdout();
  // Returns the text from the id up to the line feed, or an empty string if the id is absent,
  // which then fails the checks below. With no line feed after the id the count is huge and substr
  // stops at the end of the text.
  auto line = [&](std::string_view id) {
    auto at = out.find(id);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_NE(line("[dual-v4]").find(" from 127.0.0.1:"), std::string::npos) << line("[dual-v4]");
  EXPECT_NE(line("[dual-v6]").find(" from [::1]:"), std::string::npos) << line("[dual-v6]");
}

TEST(HttpPortTest, PortZeroListensAndLogsZero) {
  ServerOptions o;
  o.env["APIPORT"] = "0";
  // Port 0 lets the system pick a free port, and the log repeats the configured 0, so there is no
  // known port to probe for readiness.
  o.wait_ready = false;
  auto s = Server::Start(o);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->WaitForStderr("starting server on port: 0", 5s)) << s->Stderr();
  // The message says only that the server is starting; still running 300 ms later shows that
  // start-up did not end in an exit.
  EXPECT_FALSE(s->WaitExit(300ms)) << s->Stderr();
}

}  // namespace
}  // namespace catalogue::e2e

/*
 * Exercises the server core over real loopback sockets, from request parsing and framing to
 * limits, persistence, errors, threads and observer calls. Each test starts a RunningServer with a
 * small handler, sends raw bytes through an e2e::Connection and checks the answer as a client sees
 * it. Echo reports what the handler was given in X-Echo-* header fields, so parsing can be checked
 * from outside. Handlers run on the server's threads, so state they share with the test is atomic,
 * locked, or read only after the answer has arrived.
 */
#include "internal/http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/http/connection.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/server_testing.h"
#include "tests/e2e/harness.h"

namespace catalogue::http {
namespace {

using namespace std::chrono_literals;
using testing::Answering;
using testing::Echo;
using testing::Exchange;
using testing::GetRequest;
using testing::RunningServer;

// Uses EXPECT because ASSERT macros work only in functions returning void. On failure the caller
// gets a null pointer.
std::unique_ptr<e2e::Connection> Open(const RunningServer& s) {
  auto c = e2e::Connection::Open(s.Port());
  EXPECT_TRUE(c) << "cannot connect to port " << s.Port();
  return c;
}

TEST(ServerTest, AnswersWithDateAndContentLength) {
  RunningServer s(Echo);
  auto c = Open(s);
  ASSERT_TRUE(
      c->Send("POST /echo?x=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("Content-Length"), "5");
  // An ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(r->Header("Date"));
  // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
  EXPECT_EQ(r->Header("Date")->size(), 29u);
  EXPECT_TRUE(r->Header("Date")->ends_with(" GMT"));
  EXPECT_EQ(r->Header("X-Echo-Method"), "POST");
  EXPECT_EQ(r->Header("X-Echo-Target"), "/echo?x=1");
  EXPECT_EQ(r->Header("X-Echo-Path-And-Query"), "/echo?x=1");
  EXPECT_EQ(r->Header("X-Echo-Raw-Path"), "/echo");
  EXPECT_EQ(r->Header("X-Echo-Path"), "/echo");
  EXPECT_EQ(r->Header("X-Echo-Host"), "example.com");
  EXPECT_EQ(r->Header("X-Echo-Version"), "11");
  EXPECT_EQ(r->Header("X-Echo-Body-Error"), "none");
  EXPECT_EQ(r->Header("X-Echo-Peer"), "127.0.0.1");
  // The client's port is picked by the system, so only the address before it is compared.
  EXPECT_TRUE(r->Header("X-Echo-Remote")->starts_with("127.0.0.1:"));
  // An HTTP/1.1 connection persists by default, so the server has nothing to announce.
  EXPECT_FALSE(r->Header("Connection"));
}

TEST(ServerTest, HTTPDateFormat) {
  // Seconds since the Unix epoch, always written in GMT. Both dates have a one-digit day, which
  // must be padded ("06", "01") to keep the fixed length of 29 characters.
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(ServerTest, KeepAliveServesSeveralRequests) {
  RunningServer s(Echo);
  auto c = Open(s);
  for (int i = 0; i < 3; ++i) {
    // "n0" to "n2" are two bytes each, matching the fixed Content-Length. The varying digit would
    // expose an answer left over from the previous round.
    std::string body = fmt::format("n{}", i);
    ASSERT_TRUE(c->Send("POST /k HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n" + body));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
  // Waits a little to see that no close follows the third answer.
  EXPECT_FALSE(c->Closed(100ms));
}

TEST(ServerTest, PipelinedRequestsAnsweredInOrder) {
  RunningServer s(Echo);
  auto c = Open(s);
  // One send carries four requests with different framing: no body, a length, chunks and again no
  // body. The server must stop at the exact end of each body and keep the bytes behind it, or the
  // next request line would be lost or misread.
  ASSERT_TRUE(c->Send(
      "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "POST /third HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
      "GET /fourth HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/first", ""}, {"/second", "abc"}, {"/third", "xy"}, {"/fourth", ""}};
  for (const auto& [path, body] : want) {
    auto r = c->Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Header("X-Echo-Path"), path);
    EXPECT_EQ(r->body, body);
  }
}

TEST(ServerTest, ConnectionPersistence) {
  struct Case {
    std::string name, request;
    bool keep_alive;
    std::optional<std::string> connection_header;
  };
  // HTTP/1.1 persists unless told to close, HTTP/1.0 closes unless asked to persist. The expected
  // header is absent only where the version's default already says what happens.
  const std::vector<Case> cases = {
      {"HTTP/1.1 default", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", true, std::nullopt},
      {"HTTP/1.1 close", "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, "close"},
      {"HTTP/1.0 default", "GET /x HTTP/1.0\r\n\r\n", false, "close"},
      {"HTTP/1.0 keep-alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
  };
  RunningServer s(Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Open(s);
    auto r = Exchange(*conn, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The status line names the server's version, even in answers to HTTP/1.0 clients.
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->Header("Connection"), c.connection_header);
    // A second exchange on the same connection proves that it is still usable, which the header
    // alone would not.
    if (c.keep_alive) {
      ASSERT_TRUE(conn->Send(c.request));
      EXPECT_TRUE(conn->Read());
    } else {
      EXPECT_TRUE(conn->Closed(2s));
    }
  }
}

TEST(ServerTest, ChunkedBodyIsDecoded) {
  RunningServer s(Echo);
  auto c = Open(s);
  // Two chunks of 5 and 6 bytes make the 11 bytes expected below. The extension ";ext=1" and the
  // trailer field must be consumed without reaching the body, and the request sent afterwards
  // shows that nothing of them was left in the input.
  ASSERT_TRUE(
      c->Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->Header("Content-Length"), "11");
  // The connection goes on after the last chunk.
  ASSERT_TRUE(c->Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Echo-Path"), "/next");
}

TEST(ServerTest, TrailerFieldsDoNotReachTheHandler) {
  std::vector<std::string> seen;
  RunningServer s(Answering([&seen](Request& r) {
    // Runs on a server thread. The test reads seen only after the answer has arrived, when the
    // handler is done with it.
    for (const auto& f : r.header) seen.push_back(std::string(f.name_string()));
    return Response{.status = 200, .header = {}, .body = {}};
  }));
  auto c = Open(s);
  ASSERT_TRUE(
      c->Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
              "1\r\nx\r\n0\r\nHost: other\r\nX-Real-IP: 9.9.9.9\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Just the fields of the header section. Had the trailer been merged, a second Host and an
  // X-Real-IP would show up here, after the point where the header fields were checked.
  EXPECT_EQ(seen, (std::vector<std::string>{"Host", "Transfer-Encoding"}));
}

TEST(ServerTest, ContinueSentBeforeTheBodyIsRead) {
  RunningServer s(Echo);
  auto c = Open(s);
  ASSERT_TRUE(
      c->Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client holds its body back until this interim answer arrives; if the server waited for the
  // body first, both sides would wait for each other.
  EXPECT_EQ(c->ReadRaw(500ms), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send("data"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");
}

TEST(ServerTest, NoContinueForARefusedBody) {
  ServerOptions o;
  // The declared length of 9 exceeds this by one, so the body is refused from the header section
  // alone, before any of it is sent.
  o.body_limit = 8;
  RunningServer s(Echo, o);
  auto c = Open(s);
  ASSERT_TRUE(
      c->Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // the handler decides; Echo answers 200
  EXPECT_EQ(r->Header("X-Echo-Body-Error"), ErrBodyTooLarge.Message());
  // The client may or may not still send its 9 bytes, so what follows on the connection could not
  // be told apart from a new request. Closing avoids the question.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c->Closed(2s));
}

TEST(ServerTest, AbsoluteFormRoutesByPath) {
  RunningServer s(Echo);
  auto c = Open(s);
  // The target names its own authority, which takes precedence over the Host field: the handler
  // sees "example.com:8080", not "other". Target stays as sent, while the path fields lose the
  // scheme and authority.
  ASSERT_TRUE(c->Send("GET http://example.com:8080/health?x=1 HTTP/1.1\r\nHost: other\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Echo-Path"), "/health");
  EXPECT_EQ(r->Header("X-Echo-Target"), "http://example.com:8080/health?x=1");
  EXPECT_EQ(r->Header("X-Echo-Path-And-Query"), "/health?x=1");
  EXPECT_EQ(r->Header("X-Echo-Raw-Path"), "/health");
  EXPECT_EQ(r->Header("X-Echo-Host"), "example.com:8080");
}

TEST(ServerTest, MethodTokenKeptAsSent) {
  RunningServer s(Echo);
  // Methods are case-sensitive, so "get" must not turn into "GET", and unknown tokens reach the
  // handler instead of being refused.
  for (std::string method : {"PURGE", "get", "M-SEARCH"}) {
    auto c = Open(s);
    auto r = Exchange(*c, method + " /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->Header("X-Echo-Method"), method);
  }
}

TEST(ServerTest, EscapedPathRouting) {
  RunningServer s(Echo);
  auto c = Open(s);
  // Only "%20" is decoded here. "%65" is an escaped "e" that stays as sent, so "/h%65alth" does
  // not become "/health", and "%2F" stays escaped because decoding it would add a path separator.
  // The raw path equals the target in each case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a%20b", "/a b"}, {"/h%65alth", "/h%65alth"}, {"/a%2Fb", "/a%2Fb"}};
  for (const auto& [target, path] : cases) {
    auto r = Exchange(*c, GetRequest(target));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->Header("X-Echo-Path"), path);
    EXPECT_EQ(r->Header("X-Echo-Raw-Path"), target);
  }
}

TEST(ServerTest, HeaderSectionLimit) {
  RunningServer s(Echo);
  {
    auto c = Open(s);
    // 60 KiB plus the short lines around it stay below the default header_limit of 64 KiB; the 70
    // KiB in the next block go over it.
    ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(60 * 1024, 'a') +
                        "\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    auto c = Open(s);
    ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') +
                        "\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->reason, "Request Header Fields Too Large");
    // No refusal function is set in the options, so the body is the default "<status> <reason
    // phrase>".
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(r->Header("Date"));
    EXPECT_TRUE(c->Closed(2s));
  }
}

// 414 or 431 follows from where the request line ends against the limit, not
// from how much of the request the server had read when it refused it: each
// request here arrives whole, past the limit, in one read.
TEST(ServerTest, HeaderLimitRefusalFollowsWhereTheRequestLineEnds) {
  constexpr std::size_t kLimit = 1024;
  const std::string line_end = " HTTP/1.1\r\n";
  // A request line of exactly length bytes, its CR LF included.
  auto line = [&](std::size_t length) {
    // "GET /" takes 5 bytes and line_end 11, so a length of 1024 gets 1008 letters in between: 5 +
    // 1008 + 11 = 1024. The length must be at least 16, or the unsigned subtraction wraps round.
    return "GET /" + std::string(length - 5 - line_end.size(), 'a') + line_end;
  };
  struct Case {
    std::string name, request;
    int status;
  };
  // The first two cases pin the boundary. A request line of 1024 bytes still fits, so the fields
  // behind it are to blame and the answer is 431; at 1025 bytes the line itself is too long and
  // the answer is 414.
  const std::vector<Case> cases = {
      {"request line ending at the limit, fields past it",
       line(kLimit) + "Host: h\r\nX-Big: " + std::string(2 * kLimit, 'a') + "\r\n\r\n", 431},
      {"request line ending one byte past the limit", line(kLimit + 1) + "Host: h\r\n\r\n", 414},
      {"request line ending far past the limit", line(3 * kLimit) + "Host: h\r\n\r\n", 414},
      {"short request line, a field past the limit",
       "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2 * kLimit, 'a') + "\r\n\r\n", 431},
      // The parser has taken the request line, and the field left in the
      // buffer holds no line end within the limit.
      {"a field past the limit right after the request line",
       "GET /x HTTP/1.1\r\nX-Big: " + std::string(2 * kLimit, 'a') + "\r\nHost: h\r\n\r\n", 431},
  };
  RunningServer s(Echo, ServerOptions{.header_limit = kLimit});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Open(s);
    auto r = Exchange(*conn, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn->Closed(2s));
  }
}

TEST(ServerTest, MalformedRequestsRefused) {
  struct Case {
    std::string name, request;
    int status;
  };
  // Several cases have correct syntax but leave the meaning open: two hosts, two different
  // lengths, or a length next to a transfer coding. Picking one reading could put the end of the
  // request in a different place than the sender meant, so they are refused like garbage.
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /x\r\nHost: h\r\n\r\n", 400},
      {"bad version", "GET /x HTTP/x.y\r\nHost: h\r\n\r\n", 400},
      {"extra token", "GET /x HTTP/1.1 extra\r\nHost: h\r\n\r\n", 400},
      {"no host", "GET /x HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad field", "GET /x HTTP/1.1\r\nHost: h\r\nBad Field: x\r\n\r\n", 400},
      {"bad length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400},
      {"two lengths",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"unknown coding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"coding and length",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET health HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\nHost: h\r\n\r\n", 400},
  };
  std::atomic<int> handled{0};
  RunningServer s([&](Request& r) -> boost::asio::awaitable<Response> {
    ++handled;
    co_return co_await Echo(r);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the server closes after a refusal.
    auto conn = Open(s);
    auto r = Exchange(*conn, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->Header("Date"));
    // A refusal is framed like any other answer, so the client can read it in full before the
    // close.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(r->body.starts_with(std::to_string(c.status) + " "));
    EXPECT_TRUE(conn->Closed(2s));
  }
  // Refusals are made by the server itself; no malformed request may reach the handler.
  EXPECT_EQ(handled.load(), 0);
}

// Echo, with the body replaced by its size so large bodies stay out of the answer.
boost::asio::awaitable<Response> EchoSize(Request& r) {
  // The right-hand side is evaluated first, so the size is taken before the body is overwritten. A
  // body that could not be read is empty and gives "0".
  r.body = std::to_string(r.body.size());
  co_return co_await Echo(r);
}

TEST(ServerTest, BodyLimit) {
  struct Case {
    std::string name, request;
    std::string body_error, body;
    bool closed;
  };
  // The limit is inclusive: 16 bytes pass and 17 do not. With chunks the total is known only on
  // the way, 8 + 9 = 17 in the last case, and the first 8 bytes are then dropped, so the handler
  // sees size 0 with the error. Each string begins with the framing field and so completes the
  // header section started in the loop.
  const std::vector<Case> cases = {
      {"length at the limit", "Content-Length: 16\r\n\r\n" + std::string(16, 'a'), "none", "16",
       false},
      {"length over the limit", "Content-Length: 17\r\n\r\n", ErrBodyTooLarge.Message(), "0", true},
      {"chunks at the limit",
       "Transfer-Encoding: chunked\r\n\r\n8\r\naaaaaaaa\r\n8\r\nbbbbbbbb\r\n0\r\n\r\n", "none",
       "16", false},
      {"chunks over the limit",
       "Transfer-Encoding: chunked\r\n\r\n8\r\naaaaaaaa\r\n9\r\nbbbbbbbbb\r\n0\r\n\r\n",
       ErrBodyTooLarge.Message(), "0", true},
  };
  ServerOptions o;
  o.body_limit = 16;
  RunningServer s(EchoSize, o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Open(s);
    ASSERT_TRUE(conn->Send("POST /b HTTP/1.1\r\nHost: h\r\n" + c.request));
    auto r = conn->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Echo-Body-Error"), c.body_error);
    EXPECT_EQ(r->body, c.body);
    if (c.closed) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(conn->Closed(2s));
    } else {
      EXPECT_FALSE(r->Header("Connection"));
    }
  }
}

TEST(ServerTest, DefaultBodyLimitIs16MiB) {
  RunningServer s(EchoSize);
  // 16 * 1048576 = 16777216 bytes, written out here so that a change of the default in
  // ServerOptions fails this test.
  const std::size_t limit = 16u << 20;
  {
    auto c = Open(s);
    ASSERT_TRUE(
        c->Send(fmt::format("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", limit)));
    ASSERT_TRUE(c->Send(std::string(limit, 'x')));
    auto r = c->Read(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Echo-Body-Error"), "none");
    EXPECT_EQ(r->body, std::to_string(limit));
  }
  {
    auto c = Open(s);
    // Only the header section is sent: the declared length is enough for the refusal.
    ASSERT_TRUE(c->Send(
        fmt::format("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", limit + 1)));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Echo-Body-Error"), ErrBodyTooLarge.Message());
  }
}

TEST(ServerTest, ClientGoneMidBody) {
  RunningServer s(EchoSize);
  auto c = Open(s);
  ASSERT_TRUE(c->Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
  // Closes the sending half only. The server sees the end of input after 3 of 100 bytes, while the
  // client can still read the answer.
  ASSERT_EQ(::shutdown(c->Fd(), SHUT_WR), 0);
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Echo-Body-Error"), ErrBodyIncomplete.Message());
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST(ServerTest, BrokenChunkReachesTheHandler) {
  RunningServer s(EchoSize);
  auto c = Open(s);
  // "zz" is not a hexadecimal chunk size. The header section was fine, so the handler is still
  // called and learns of the failure through body_error, unlike a malformed head, which it never
  // sees.
  ASSERT_TRUE(c->Send("POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Header("X-Echo-Body-Error")->starts_with("http: reading request body: "))
      << *r->Header("X-Echo-Body-Error");
  EXPECT_TRUE(c->Closed(2s));
}

TEST(ServerTest, AnswerAsTheHandlerReturnedIt) {
  auto handler = [](Request& r) {
    Response res;
    if (r.path == "/headers") {
      res.header.set("Content-Type", "text/x-custom");
      res.header.set("X-A", "1");
      // The server decides the framing fields itself.
      res.header.set("Content-Length", "999");
      res.header.set("Transfer-Encoding", "chunked");
      res.body = "abc";
    } else if (r.path == "/no-content") {
      // 204 and 304 answers carry no body. If this text were sent, the client would take it for
      // the start of the next answer on the connection.
      res.status = 204;
      res.body = "dropped";
    } else if (r.path == "/not-modified") {
      res.status = 304;
      res.body = "dropped";
    } else if (r.path == "/unknown-status") {
      // A valid status without a standard reason phrase: it goes out with an empty one instead of
      // failing.
      res.status = 299;
    } else if (r.path == "/own-date") {
      res.header.set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    return res;
  };
  struct Case {
    std::string path;
    int status;
    std::string reason, body;
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  };
  const std::vector<Case> cases = {
      {"/nothing", 200, "OK", "", {{"Content-Length", "0"}, {"Content-Type", std::nullopt}}},
      {"/headers",
       200,
       "OK",
       "abc",
       {{"Content-Type", "text/x-custom"},
        {"X-A", "1"},
        {"Content-Length", "3"},
        {"Transfer-Encoding", std::nullopt}}},
      {"/no-content", 204, "No Content", "", {{"Content-Length", std::nullopt}}},
      {"/not-modified", 304, "Not Modified", "", {{"Content-Length", std::nullopt}}},
      {"/unknown-status", 299, "", "", {{"Content-Length", "0"}}},
      {"/own-date", 200, "OK", "", {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
  };
  RunningServer s(Answering(handler));
  auto c = Open(s);  // one connection: each answer must be framed exactly
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = Exchange(*c, GetRequest(tc.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->reason, tc.reason);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_TRUE(r->Header("Date"));
    for (const auto& [name, value] : tc.headers) EXPECT_EQ(r->Header(name), value) << name;
  }
}

TEST(ServerTest, HeadAnswerHasLengthButNoBody) {
  RunningServer s(
      Answering([](Request&) { return Response{.status = 0, .header = {}, .body = "hello"}; }));
  auto c = Open(s);
  // The GET is pipelined behind the HEAD to catch a stray body: if "hello" followed the first
  // head, the second answer could not be parsed.
  ASSERT_TRUE(c->Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c->Read(5s, /*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "5");
  auto get = c->Read();
  ASSERT_TRUE(get);
  // The handler left the status at 0, which the server sends as 200.
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
}

TEST(ServerTest, HandlerAskingToCloseIsHonoured) {
  RunningServer s(Answering([](Request&) {
    Response res;
    res.status = 200;
    // "close" is found inside a list and wins over "keep-alive"; the answer then carries the
    // server's own single value.
    res.header.set("Connection", "keep-alive, close");
    return res;
  }));
  auto c = Open(s);
  auto r = Exchange(*c, GetRequest("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c->Closed(2s));
}

using ServerDeathTest = ::testing::Test;

TEST(ServerDeathTest, StatusOutsideTheFinalRangeIsAProgrammingError) {
  // The threadsafe style runs the statement in a freshly started process instead of a bare fork,
  // which matters in a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Values on either side of the allowed range. 103 is a real status but an interim one, which
  // cannot be a handler's final answer.
  for (int status : {99, 103, 1000, -1}) {
    SCOPED_TRACE(status);
    EXPECT_DEATH(
        {
          RunningServer s(Answering([status](Request&) {
            Response res;
            res.status = status;
            return res;
          }));
          (void)e2e::Request(s.Port(), "GET", "/x");
        },
        "check failed: .*: a handler answered with an invalid status code");
  }
}

// Points standard error at a temporary file for the life of the object.
class StderrCapture {
 public:
  // file_ is declared before saved_ and so already exists when descriptor 2 is duplicated and
  // redirected to it. The duplicate keeps the original standard error open for the destructor to
  // restore.
  StderrCapture() : saved_(::dup(2)) { ::dup2(file_.Fd(), 2); }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return file_.Text(); }

 private:
  // Destroyed after the destructor's body has run, by which time standard error no longer points
  // at it.
  testing::CapturedFd file_;
  int saved_;
};

TEST(ServerTest, EscapingExceptionClosesTheConnectionUnanswered) {
  // Declared before the server, so the server has stopped by the time standard error is restored.
  StderrCapture err;
  RunningServer s(Answering([](Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    return Response{.status = 200, .header = {}, .body = {}};
  }));
  auto c = Open(s);
  ASSERT_TRUE(c->Send(GetRequest("/throw")));
  EXPECT_TRUE(testing::ClosedUnanswered(*c));
  // The exception costs only its own connection; the server goes on serving others.
  auto next = e2e::Request(s.Port(), "GET", "/fine");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(err.Text().find("http: panic serving 127.0.0.1:"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find(": boom"), std::string::npos);
}

TEST(ServerTest, IPv6PeerAddress) {
  RunningServer s(Echo);
  auto c = e2e::Connection::Open(s.Port(), "::1");
  // Some machines have no IPv6 loopback, which is no fault of the server, so the test is skipped
  // there.
  if (!c) GTEST_SKIP() << "no IPv6 loopback";
  auto r = Exchange(*c, GetRequest("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Echo-Peer"), "::1");
  // The brackets separate the address from the port, since both use colons; the bare peer address
  // above has none.
  EXPECT_TRUE(r->Header("X-Echo-Remote")->starts_with("[::1]:"));
}

TEST(ServerTest, ConnectionsSpreadOverThePool) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  ServerOptions o;
  o.threads = 3;
  RunningServer s(Answering([&](Request&) {
                    std::lock_guard lock(mu);
                    threads.insert(std::this_thread::get_id());
                    return Response{.status = 200, .header = {}, .body = {}};
                  }),
                  o);
  // Six requests, each on its own connection, for three threads. The set keeps each thread id
  // once, so a size of 3 means that every thread handled at least one.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(e2e::Request(s.Port(), "GET", "/x"));
  EXPECT_EQ(threads.size(), 3u);
}

TEST(ServerTest, ReportsConnectionsRequestsAndBodiesToItsObserver) {
  // Lives outside the inner block because the server reports to it until it is gone, and the final
  // counts are read after that.
  testing::CountingObserver observer;
  {
    RunningServer s(Echo, {}, nullptr, &observer);
    auto c = Open(s);
    ASSERT_TRUE(Exchange(*c, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
    ASSERT_TRUE(Exchange(*c, GetRequest("/b")));
    EXPECT_EQ(observer.opened.load(), 1);
    EXPECT_EQ(observer.started.load(), 2);
    // The 5 bytes of "hello"; the GET adds nothing.
    EXPECT_EQ(observer.body_bytes.load(), 5u);
    // The second answer was read by the client a moment before the server
    // counts its request out: wait for it, briefly.
    for (int i = 0; i < 500 && observer.ended.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(observer.ended.load(), 2);
    auto refused = Open(s);
    ASSERT_TRUE(Exchange(*refused, "GARBAGE\r\n\r\n"));
  }  // shut down: every connection closed
  // The refused connection counts as opened and closed, but its header section never parsed, so
  // started and ended stay at 2.
  EXPECT_EQ(observer.opened.load(), 2);
  EXPECT_EQ(observer.closed.load(), 2);
  EXPECT_EQ(observer.started.load(), 2) << "a refused request never started";
  EXPECT_EQ(observer.ended.load(), 2);
}

TEST(ServerTest, ServesOnAPoolItWasGivenAndLeavesItRunning) {
  auto made = workers::NewPool(2);
  ASSERT_TRUE(made) << made.error();
  // The test keeps its own reference, so the pool outlives the server that is handed a copy.
  std::shared_ptr<workers::Pool> pool = std::move(*made);
  std::set<std::thread::id> handlers;
  std::mutex mu;
  {
    RunningServer s(Answering([&](Request&) {
                      std::lock_guard lock(mu);
                      handlers.insert(std::this_thread::get_id());
                      return Response{.status = 204, .header = {}, .body = {}};
                    }),
                    {}, pool);
    for (int i = 0; i < 4; ++i) {
      auto r = e2e::Request(s.Port(), "GET", "/");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 204);
    }
  }
  std::set<std::thread::id> running;
  for (boost::asio::io_context* ioc : pool->Contexts()) {
    // Posts a task to each context and waits for its result. A stopped context would never run the
    // task, so getting an id back from both shows that their threads are alive.
    running.insert(boost::asio::post(*ioc, boost::asio::use_future([] {
                     return std::this_thread::get_id();
                   })).get());
  }
  EXPECT_EQ(running.size(), 2u) << "the pool still runs after the server is gone";
  // With the size check below, this shows that the handlers ran on exactly the pool's two threads
  // and on none that the server started itself.
  for (const auto& id : handlers) EXPECT_TRUE(running.contains(id)) << "handlers ran on the pool";
  EXPECT_EQ(handlers.size(), 2u) << "connections were spread over both threads";
}

}  // namespace
}  // namespace catalogue::http

// Streamed request bodies through the server core over real sockets: a body
// the streaming rule picks reaches the handler unread, a piece at a time,
// beyond the whole-body cap and up to the streaming limit; every other body
// is read whole as before; a body left unread closes the connection.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/server_testing.h"
#include "tests/e2e/harness.h"

namespace catalogue::http {
namespace {

using namespace std::chrono_literals;
using testing::CountingObserver;
using testing::RunningServer;

// Streams the bodies of requests to /stream.
bool StreamPath(std::string_view, std::string_view path, const HeaderFields&) {
  return path == "/stream";
}

// Reads the streamed body to its end (or up to its failure) and answers
// with it, its largest piece in X-Max-Piece and the failure in X-Failure;
// a body read whole is echoed with X-Whole.
boost::asio::awaitable<Response> ReadAll(Request& r) {
  Response res;
  if (r.body_stream == nullptr) {
    res.header.set("X-Whole", "yes");
    res.body = r.body;
    co_return res;
  }
  std::size_t largest = 0;
  for (;;) {
    errors::Result<std::string_view> piece = co_await r.body_stream->Read();
    if (!piece) {
      res.header.set("X-Failure", piece.error().Message());
      // Every later read gives the same failure.
      errors::Result<std::string_view> again = co_await r.body_stream->Read();
      res.header.set("X-Failure-Again", again ? "no" : again.error().Message());
      break;
    }
    if (piece->empty()) break;
    largest = std::max(largest, piece->size());
    res.body.append(*piece);
  }
  res.header.set("X-Max-Piece", std::to_string(largest));
  co_return res;
}

// Answers at once without reading the body.
boost::asio::awaitable<Response> Unread(Request&) {
  Response res;
  res.status = 401;
  co_return res;
}

ServerOptions SmallCaps() {
  ServerOptions o;
  o.body_limit = 1024;
  o.streamed_body_limit = 1 << 20;
  return o;
}

// A server whose bodies of /stream are streamed.
struct StreamingServer {
  explicit StreamingServer(Handler handler, ServerOptions options = SmallCaps(),
                           ServerObserver* observer = nullptr)
      : s(std::move(handler), std::move(options), nullptr, observer, StreamPath) {}
  RunningServer s;
};

std::string Body(std::size_t n) {
  std::string out(n, 'x');
  for (std::size_t i = 0; i < n; i += 97) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

std::string Chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view p = body.substr(at, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size;
    out += p;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(ServerBodyStreamTest, APickedBodyArrivesWholeInPiecesBeyondTheBodyCap) {
  CountingObserver observer;
  StreamingServer server(ReadAll, SmallCaps(), &observer);
  const std::string body = Body(300 * 1024);  // far over body_limit
  struct Case {
    const char* name;
    std::string request;
    bool empty = false;  // the body is empty
  };
  const Case kCases[] = {
      {"with a length", "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body},
      {"in chunks", "POST /stream HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        Chunked(body, 5000)},
      {"after 100 Continue",
       "POST /stream HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
       "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body},
      {"empty", "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", true},
  };
  auto c = e2e::Connection::Open(server.s.Port());
  ASSERT_TRUE(c);
  std::size_t sent = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->Send(k.request));
    auto r = c->Read(10s);
    if (r && r->status == 100) r = c->Read(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->Header("X-Failure"));
    const std::string want = k.empty ? "" : body;
    EXPECT_TRUE(r->body == want) << r->body.size() << " bytes";
    EXPECT_LE(std::stoul(r->Header("X-Max-Piece").value_or("0")), std::size_t{65536});
    EXPECT_FALSE(r->Header("Connection"));  // kept alive: the next case uses it
    sent += want.size();
  }
  // A body the rule does not pick is read whole, under the whole-body cap.
  auto whole =
      testing::Exchange(*c, "POST /other HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Header("X-Whole"), "yes");
  EXPECT_EQ(whole->body, "hello");
  EXPECT_EQ(observer.body_bytes.load(), sent + 5);
}

TEST(ServerBodyStreamTest, ABodyThatCannotBeReadFailsEveryRead) {
  ServerOptions options = SmallCaps();
  options.read_timeout = 200ms;
  StreamingServer server(ReadAll, options);
  const std::string over = Body((1 << 20) + 1);
  struct Case {
    const char* name;
    std::string request;
    bool close;  // the client closes its sending side after the request
    const char* failure;
  };
  const Case kCases[] = {
      {"a length over the limit",
       "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(over.size()) +
           "\r\n\r\n",
       false, "http: request body too large"},
      {"chunks over the limit",
       "POST /stream HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(over, 60000),
       false, "http: request body too large"},
      {"the client stops sending",
       "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly this", false,
       "http: timeout reading request body"},
      {"the client closes early",
       "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly this", true,
       "http: connection closed before the request body ended"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = e2e::Connection::Open(server.s.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(k.request));
    if (k.close) ::shutdown(c->Fd(), SHUT_WR);
    auto r = c->Read(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Failure"), k.failure);
    EXPECT_EQ(r->Header("X-Failure-Again"), k.failure);
    EXPECT_EQ(r->Header("Connection"), "close");
  }
}

TEST(ServerBodyStreamTest, ABodyLeftUnreadClosesTheConnectionAfterTheAnswer) {
  StreamingServer server(Unread);
  auto c = e2e::Connection::Open(server.s.Port());
  ASSERT_TRUE(c);
  auto r = testing::Exchange(
      *c, "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c->Closed(5s));
}

TEST(ServerBodyStreamTest, PiecesEachWithinTheReadTimeoutMayTakeLongerTogether) {
  ServerOptions options = SmallCaps();
  options.read_timeout = 300ms;
  StreamingServer server(ReadAll, options);
  auto c = e2e::Connection::Open(server.s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"));
  for (const char* piece : {"a", "b", "c", "d", "e"}) {
    std::this_thread::sleep_for(100ms);  // five pieces, 500 ms in all
    ASSERT_TRUE(c->Send(piece));
  }
  auto r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Header("X-Failure"));
  EXPECT_EQ(r->body, "abcde");
}

}  // namespace
}  // namespace catalogue::http

// Hostile and malformed HTTP input through the real binary: each is refused
// the way a careful HTTP/1.1 server refuses it, nothing smuggled behind a
// refused request is served, memory stays bounded, and the server keeps
// answering probes on new connections afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_load.h"
#include "tests/e2e/shared_server.h"

namespace catalogue::e2e {
namespace {

using namespace std::string_literals;

constexpr std::size_t kBodyCap = 16u << 20;
const std::string kBadRequestBody = "{\"message\":\"Bad Request\"}\n";

// One server for the suite; after every case it must still answer probes.
class HostileTest : public SharedServerTest<HostileTest> {
 protected:
  void TearDown() override {
    auto r = Request(Port(), "GET", "/health");
    EXPECT_TRUE(r && r->status == 200) << "no probe answer after the case";
    EXPECT_FALSE(server_->WaitExit(0ms)) << server_->Stderr();
  }
};

// Reads after the answer until the server closes: nothing else may come.
void ExpectClosedWithNothingMore(Connection& c) {
  EXPECT_EQ(c.ReadRaw(3s), "");
  EXPECT_TRUE(c.Closed(0ms)) << "connection left open";
}

TEST_F(HostileTest, RefusedRequests) {
  struct Case {
    std::string name;
    std::string raw;
    bool half_close;  // the client ends its sending side after raw
    int status;
    std::string body;  // expected body; empty: not checked
  };
  const std::string post = "POST /v1/produce HTTP/1.1\r\nHost: h\r\n";
  const std::string get = "GET /health HTTP/1.1\r\nHost: h\r\n";
  // A request that must never be answered: it hides behind a refused one.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<Case> cases = {
      {"NUL in a header value", get + "X-A: a\0b\r\n\r\n"s, false, 400, ""},
      {"SOH in a header value", get + "X-A: a\x01z\r\n\r\n", false, 400, ""},
      {"DEL in a header value", get + "X-A: a\x7fz\r\n\r\n", false, 400, ""},
      {"bare CR in a header value", get + "X-A: a\rb\r\n\r\n", false, 400, ""},
      {"bare LF in a header value", get + "X-A: a\nb\r\n\r\n", false, 400, ""},
      {"NUL in a header name", get + "X-\0A: a\r\n\r\n"s, false, 400, ""},
      {"control character in the target", "GET /he\x01alth HTTP/1.1\r\nHost: h\r\n\r\n", false, 400,
       ""},
      {"space before the colon", get + "X-A : a\r\n\r\n", false, 400, ""},
      {"one header field over the section limit",
       get + "X-Big: " + std::string(65 * 1024, 'a') + "\r\n\r\n", false, 431,
       "431 Request Header Fields Too Large"},
      {"many small fields over the section limit",
       [&] {
         std::string r = get;
         for (int i = 0; i < 8000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       false, 431, "431 Request Header Fields Too Large"},
      {"request line over the section limit",
       "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", false, 414,
       "414 Request URI Too Long"},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n",
       false, 400, kBadRequestBody},
      {"chunk size overflowing 64 bits",
       post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n[]\r\n0\r\n\r\n", false,
       400, kBadRequestBody},
      {"chunk data longer than its size",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]xx\r\n0\r\n\r\n", false, 400,
       kBadRequestBody},
      {"chunked body cut off", post + "Transfer-Encoding: chunked\r\n\r\n10\r\n[]", true, 400,
       kBadRequestBody},
      {"chunked body without its last chunk",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n", true, 400, kBadRequestBody},
      {"Content-Length body cut off", post + "Content-Length: 10\r\n\r\n[]", true, 400,
       kBadRequestBody},
      {"two different Content-Length fields",
       post + "Content-Length: 2\r\nContent-Length: 41\r\n\r\n[]" + smuggled, false, 400, ""},
      {"Content-Length list of different values",
       post + "Content-Length: 2, 41\r\n\r\n[]" + smuggled, false, 400, ""},
      {"Content-Length before Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, false,
       400, ""},
      {"Transfer-Encoding before Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 41\r\n\r\n0\r\n\r\n" + smuggled, false,
       400, ""},
      {"a coding ahead of chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n" + smuggled, false, 400,
       ""},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       false, 400, ""},
      {"identity coding", post + "Transfer-Encoding: identity\r\n\r\n[]" + smuggled, false, 400,
       ""},
      {"negative Content-Length", post + "Content-Length: -1\r\n\r\n" + smuggled, false, 400, ""},
      {"Content-Length beyond 64 bits",
       post + "Content-Length: 99999999999999999999999\r\n\r\n" + smuggled, false, 400, ""},
      // Answered at once from the declared length, before the body is sent.
      {"declared body over the cap",
       post + "Content-Length: " + std::to_string(kBodyCap + 1) + "\r\n\r\n[", false, 400,
       kBadRequestBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Open(Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.raw));
    if (c.half_close) shutdown(conn->Fd(), SHUT_WR);
    auto r = conn->Read();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    ExpectClosedWithNothingMore(*conn);
  }
  EXPECT_EQ(server_->Stdout().find("/smuggled"), std::string::npos);
}

TEST_F(HostileTest, GarbagePipelinedAfterAGoodRequest) {
  auto c = Connection::Open(Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("GET /health HTTP/1.1\r\nHost: h\r\nX-Request-Id: before-garbage\r\n\r\n"
              "\x16\x03\x01 NOT HTTP \x01\x02\r\n\r\n" +
              std::string("GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto good = c->Read();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  auto bad = c->Read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->Header("Connection"), "close");
  ExpectClosedWithNothingMore(*c);
  EXPECT_TRUE(server_->WaitForStdout("[before-garbage]", 2s));
  EXPECT_EQ(server_->Stdout().find("/smuggled"), std::string::npos);
}

// A body of size bytes that is a valid empty JSON array: only the cap can
// refuse it.
std::string BlankArray(std::size_t size) {
  std::string body(size, ' ');
  body.front() = '[';
  body.back() = ']';
  return body;
}

// Yields text in pieces of at most piece bytes.
StreamSender::Next Pieces(std::string text, std::size_t piece) {
  return
      [text = std::move(text), piece, at = std::size_t{0}]() mutable -> std::optional<std::string> {
        if (at >= text.size()) return std::nullopt;
        std::string out = text.substr(at, piece);
        at += out.size();
        return out;
      };
}

std::string Chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string piece = body.substr(at, chunk);
    out += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(HostileTest, BodyCapOnProduce) {
  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"Content-Length body at the cap", kBodyCap, false, 201},
      {"Content-Length body one byte over the cap", kBodyCap + 1, false, 400},
      {"chunked body at the cap", kBodyCap, true, 201},
      {"chunked body one byte over the cap", kBodyCap + 1, true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Open(Port());
    ASSERT_TRUE(conn);
    const std::string body = BlankArray(c.size);
    const std::string head =
        "POST /v1/produce HTTP/1.1\r\nHost: h\r\n" +
        (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                   : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
        "\r\n";
    // The server may answer before the body is through, so it is sent from
    // a thread of its own while the answer is read.
    StreamSender sender(conn->Fd(), head,
                        Pieces(c.chunked ? Chunked(body, 1 << 20) : body, 1 << 20));
    auto r = conn->Read(20s);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r->body, kBadRequestBody);
      EXPECT_EQ(r->Header("Connection"), "close");
      ExpectClosedWithNothingMore(*conn);
    }
  }
  EXPECT_TRUE(server_->WaitForStderr("request body too large", 2s)) << server_->Stderr();
}

// Forwarding headers from a trusted peer (loopback is trusted by default):
// a value that is not one IP address never reaches the request log, which
// shows the peer's own address instead; a real address is logged as sent.
TEST_F(HostileTest, ForgedForwardedAddressesNeverReachTheLog) {
  struct Case {
    std::string name;
    std::string header;
    std::string value;
    std::string logged;  // the address expected after "from ", empty: the peer's
  };
  const std::vector<Case> cases = {
      {"quote and text", "X-Real-IP", "6.6.6.6 \" forged", ""},
      {"quoted address", "X-Real-IP", "\"6.6.6.6\"", ""},
      {"space inside", "X-Real-IP", "6.6.6.6 - 201 0B", ""},
      {"tab inside", "X-Real-IP", "6.6.6.6\t7.7.7.7", ""},
      {"non-ASCII", "X-Real-IP", "6.6.6.\xd9\xa6", ""},
      {"overlong", "X-Real-IP", std::string(4000, '6'), ""},
      {"port", "X-Real-IP", "6.6.6.6:80", ""},
      {"brackets", "X-Real-IP", "[2001:db8::6]", ""},
      {"x-forwarded-for first hop forged", "X-Forwarded-For", "6.6.6.6 \"x, 7.7.7.7", ""},
      {"x-forwarded-for without spaces", "X-Forwarded-For", "6.6.6.6,7.7.7.7", ""},
      {"IPv4 kept", "X-Real-IP", "6.6.6.6", "6.6.6.6"},
      {"IPv6 kept as written", "X-Real-IP", "2001:DB8::6", "2001:DB8::6"},
      {"x-forwarded-for first hop kept", "X-Forwarded-For", "6.6.6.6, 7.7.7.7", "6.6.6.6"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "forged-" + std::to_string(i);
    auto r = Request(Port(), "GET", "/health", {{"X-Request-Id", id}, {c.header, c.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(server_->WaitForStdout("[" + id + "]", 5s));
    const std::string out = server_->Stdout();
    const std::size_t at = out.find("[" + id + "]");
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const std::size_t from = line.find("\" from ");
    ASSERT_NE(from, std::string::npos) << line;
    const std::string address = line.substr(from + 7, line.find(" - ", from + 7) - from - 7);
    if (c.logged.empty()) {
      EXPECT_TRUE(address.starts_with("127.0.0.1:")) << line;
      EXPECT_EQ(line.find("6.6.6"), std::string::npos) << line;
    } else {
      EXPECT_EQ(address, c.logged) << line;
    }
  }
}

TEST_F(HostileTest, EndlessRequestLineIsCutWithoutGrowingOrWedging) {
  const auto before = RssKiB(server_->Pid());
  ASSERT_TRUE(before);
  auto conn = Connection::Open(Port());
  ASSERT_TRUE(conn);
  // Up to 1 GiB of request line, never ending it.
  constexpr std::size_t kOffered = std::size_t{1} << 30;
  std::size_t offered = 0;
  StreamSender sender(conn->Fd(), "GET /", [&]() -> std::optional<std::string> {
    if (offered >= kOffered) return std::nullopt;
    offered += 1 << 16;
    return std::string(1 << 16, 'a');
  });
  auto r = conn->Read(10s);
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, 414);
  EXPECT_EQ(r->Header("Connection"), "close");
  // Every worker keeps answering while the client goes on sending.
  for (int i = 0; i < 64; ++i) {
    auto probe = Request(Port(), "GET", "/health");
    ASSERT_TRUE(probe && probe->status == 200) << "probe " << i;
  }
  // Cut while the client is still sending.
  EXPECT_TRUE(conn->Closed(5s));
  const auto after = RssKiB(server_->Pid());
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, 16 * 1024) << "sent " << sender.Sent() << " bytes";
}

}  // namespace
}  // namespace catalogue::e2e

/*
 * Runs a real exporter on a free local port and talks to it over sockets through the test client.
 * The fixture fills a registry and starts listening before each test. The tests cover the answer
 * for each kind of request, when a connection is kept or closed, and the errors and restarts of
 * Listen and Stop. Timeout and limits are set small so that the tests can pass them quickly.
 */
#include "pkg/metrics/exporter.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/test_client.h"

namespace metrics {
namespace {

using testing::Connection;
using testing::Exchange;
using testing::Get;
using testing::Reply;

class ExporterTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose, so that tests running side by side do not collide; the tests
  // read the number from Port().
  void SetUp() override {
    registry_.AddCounter("scraped_total", "S.", {"by"}).Labels({"test"}).Add(3);
    ASSERT_TRUE(exporter_.Listen(0));
    ASSERT_NE(exporter_.Port(), 0);
  }

  // Declared before the exporter, hence destroyed after it, as the exporter keeps a reference to
  // it.
  Registry registry_;
  Exporter exporter_{
      registry_,
      {.read_timeout = std::chrono::milliseconds(300), .header_limit = 1024, .body_limit = 64}};
};

// Sends each request on a connection of its own and compares status, content type and body.
TEST_F(ExporterTest, AnswersEachRequestByPathAndMethod) {
  // Rendered ahead of the requests, so the comparison also needs scraping to leave the registry's
  // output unchanged.
  const std::string metrics = registry_.Render();
  // 2000 bytes exceed the fixture's header limit of 1024, just as the 100-byte body below exceeds
  // 64.
  const std::string big_header(2000, 'x');
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"GET /metrics renders the registry", Get("/metrics"), 200, std::string(kContentType),
       metrics},
      {"a query string is ignored", Get("/metrics?name[]=x"), 200, std::string(kContentType),
       metrics},
      {"another path is not found", Get("/other"), 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"a trailing slash is another path", Get("/metrics/"), 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"the root is not found", Get("/"), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST /metrics is not allowed",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 405,
       "", ""},
      {"HEAD /metrics is not allowed",
       "HEAD /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405, "", ""},
      {"headers past the limit", "GET /metrics HTTP/1.1\r\nX-Big: " + big_header + "\r\n\r\n", 431,
       "text/plain; charset=utf-8", "header too large\n"},
      {"a body past the limit",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       413, "text/plain; charset=utf-8", "body too large\n"},
      {"a request that does not parse", "GET /metrics NOT-HTTP\r\n\r\n", 400,
       "text/plain; charset=utf-8", "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Exchange(exporter_.Port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, c.content_type);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(reply.allow, "GET");
    }
  }
}

// The family is added after Listen, so it shows up only if the rendering is made per request and
// not when listening starts.
TEST_F(ExporterTest, EachScrapeRendersAfresh) {
  Counter& later = registry_.AddCounter("later_total", "L.");
  later.Add(5);
  const Reply reply = Exchange(exporter_.Port(), Get("/metrics"));
  EXPECT_NE(reply.body.find("later_total 5\n"), std::string::npos) << reply.body;
}

// HTTP/1.1 without a Connection header means keep-alive, so the three requests share one socket.
TEST_F(ExporterTest, KeepsTheConnectionForTheNextRequest) {
  Connection c(exporter_.Port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    c.Send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Receive().status, 200);
  }
}

// The request does not ask for closing, so the close seen here is the server's decision.
TEST_F(ExporterTest, ClosesAConnectionAfterARefusal) {
  Connection c(exporter_.Port());
  c.Send("GET /metrics NOT-HTTP\r\n\r\n");
  EXPECT_EQ(c.Receive().status, 400);
  EXPECT_TRUE(c.Closed());
}

// The read deadline of 300 ms passes in mid-header, and a timeout is closed without an answer.
TEST_F(ExporterTest, ClosesARequestThatDoesNotArriveInTime) {
  Connection c(exporter_.Port());
  c.Send("GET /metrics HTTP/1.1\r\nHost: h\r\n");  // and never the blank line
  EXPECT_TRUE(c.Closed());
}

// The deadline starts with the wait for a request, so a client that sends nothing is dropped as
// well.
TEST_F(ExporterTest, ClosesAnIdleConnection) {
  Connection c(exporter_.Port());
  EXPECT_TRUE(c.Closed());
}

TEST_F(ExporterTest, AnswersOnIPv6LoopbackToo) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket probe(ioc);
  boost::system::error_code ec;
  // Only opens a socket, without connecting, to learn whether the machine supports IPv6.
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6 on this machine: " << ec.message();
  Connection c(exporter_.Port(), "::1");
  c.Send(Get("/metrics"));
  EXPECT_EQ(c.Receive().status, 200);
}

// The message names the step that failed and carries the system's text with its first letter
// lowered.
TEST_F(ExporterTest, APortInUseIsAnError) {
  Exporter second(registry_);
  const errors::Status st = second.Listen(exporter_.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "listen tcp :" + std::to_string(exporter_.Port()) + ": bind: address already in use");
  // A failed Listen returns before port_ is set.
  EXPECT_EQ(second.Port(), 0);
}

// The fixture is already listening, and that check comes before the port is looked at.
TEST_F(ExporterTest, ListeningTwiceIsAnError) {
  const errors::Status st = exporter_.Listen(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrAlreadyListening);
}

TEST_F(ExporterTest, StopClosesTheListenerAndAllowsListeningAgain) {
  const std::uint16_t port = exporter_.Port();
  Connection open(port);  // a connection still open when it stops
  open.Send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waiting for the answer makes sure that the server holds a live session when Stop is called.
  ASSERT_EQ(open.Receive().status, 200);
  exporter_.Stop();
  EXPECT_EQ(exporter_.Port(), 0);
  EXPECT_TRUE(open.Closed());
  // Nothing listens on the port any more, so the client's constructor throws.
  EXPECT_THROW(Connection refused(port), boost::system::system_error);
  // Takes the same port again, which reuse_address permits while old connections linger in
  // TIME_WAIT.
  ASSERT_TRUE(exporter_.Listen(port));
  EXPECT_EQ(Exchange(exporter_.Port(), Get("/metrics")).status, 200);
}

// Tries the nearest values outside 0 to 65535. It needs no fixture, since both are rejected before
// a socket is opened.
TEST(ExporterPortTest, PortsOutOfRangeAreErrors) {
  Registry registry;
  Exporter exporter(registry);
  for (std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}}) {
    SCOPED_TRACE(port);
    const errors::Status st = exporter.Listen(port);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

}  // namespace
}  // namespace metrics

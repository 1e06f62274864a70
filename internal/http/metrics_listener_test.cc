/*
 * Drives real listeners over loopback sockets and checks what a client gets: status, headers,
 * body, and whether the connection stays open. The fixture listens on a free port with small
 * limits and a short timeout, so that refusals and closings come quickly; tests that need other
 * options build their own listener. Requests are raw text, sent through Exchange or over a
 * connection the test holds, and rendered values are read back with SampleValue. The registry is
 * declared before its listener throughout, since the listener keeps a reference to it.
 */
#include "internal/http/metrics_listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/registry.h"
#include "tests/e2e/harness.h"

namespace catalogue::http {
namespace {

using namespace std::chrono_literals;

// One request on a connection of its own.
std::optional<e2e::Response> Exchange(int port, const std::string& raw, bool head = false) {
  // A failed connect or send gives nullopt, so callers assert on the result before they look into
  // it. head must be true for a HEAD request, whose answer may state a Content-Length with no body
  // after it.
  auto c = e2e::Connection::Open(port);
  if (!c || !c->Send(raw)) return std::nullopt;
  return c->Read(5s, head);
}

std::string Get(std::string_view target) {
  // One request per connection, so the server is asked to close after its answer.
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", target);
}

// The value of the sample line "series value" in a rendering, if there is one.
std::optional<double> SampleValue(std::string_view text, std::string_view series) {
  // The space ends the series name: "later_total" must not match a line that starts with
  // "later_total_x".
  const std::string start = std::string(series) + " ";
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline makes find return npos; min caps that at the text's size, and
    // at then moves past the end and stops the loop.
    std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(start)) continue;
    double v = 0;
    const std::string_view number = line.substr(start.size());
    // A value that does not parse ends the search with nullopt, the same result as a missing
    // series.
    if (std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc()) break;
    return v;
  }
  return std::nullopt;
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.AddCounter("scraped_total", "S.", {"by"}).Labels({"test"}).Add(3);
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a listener
    // that did not start.
    ASSERT_TRUE(listener_.Listen(0));
    ASSERT_NE(listener_.Port(), 0);
  }

  // Members are destroyed in reverse order: the listener stops before the registry it renders goes
  // away.
  metrics::Registry registry_;
  MetricsListener listener_{registry_,
                            {.read_timeout = 300ms, .header_limit = 1024, .body_limit = 64}};
};

TEST_F(MetricsListenerTest, AnswersEachRequestByPathAndMethod) {
  // Rendered once, as nothing changes the registry while the cases run; each 200 must match it
  // byte for byte.
  const std::string metrics = registry_.Render();
  const std::string plain = "text/plain; charset=utf-8";
  // The sizes are set against the fixture's limits: 2000 characters exceed 1024 header bytes and
  // 100 body bytes exceed 64. The chunk size 50 is hexadecimal, that is 80 bytes, also past 64.
  const struct {
    const char* name;
    std::string request;
    int status;
    // Here and in allow, nullopt demands that the header be absent; it does not skip the check.
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> allow = std::nullopt;
  } cases[] = {
      {"GET /metrics renders the registry", Get("/metrics"), 200,
       std::string(metrics::kContentType), metrics},
      {"a query string is ignored", Get("/metrics?name[]=x"), 200,
       std::string(metrics::kContentType), metrics},
      {"another path is not found", Get("/other"), 404, plain, "404 page not found\n"},
      {"a trailing slash is another path", Get("/metrics/"), 404, plain, "404 page not found\n"},
      {"the root is not found", Get("/"), 404, plain, "404 page not found\n"},
      {"POST /metrics is not allowed",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 405,
       std::nullopt, "", "GET"},
      {"a method the router does not know is not allowed on /metrics",
       "PURGE /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405, std::nullopt, "",
       "GET"},
      {"and is not found elsewhere",
       "PURGE /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 404, plain,
       "404 page not found\n"},
      {"headers past the limit",
       "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 431, plain,
       "header too large\n"},
      {"a request line past the limit", "GET /" + std::string(2000, 'x') + " HTTP/1.1\r\n\r\n", 431,
       plain, "header too large\n"},
      {"a body past the limit",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       413, plain, "body too large\n"},
      {"a chunked body past the limit, on any path",
       "POST /other HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" +
           std::string(80, 'b') + "\r\n0\r\n\r\n",
       413, plain, "body too large\n"},
      {"a body that does not parse",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, plain,
       "bad request\n"},
      {"a request that does not parse", "GET /metrics NOT-HTTP\r\n\r\n", 400, plain,
       "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<e2e::Response> reply = Exchange(listener_.Port(), c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Content-Type"), c.content_type);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Allow"), c.allow);
    // Asserted for every case, so the plain-text refusals must go without this header as well as
    // the 200.
    EXPECT_FALSE(reply->Header("X-Content-Type-Options"));
  }
  // Kept out of the table because the read has to know that the request was HEAD. The fixture
  // leaves strict off, so HEAD counts as a method that is not allowed.
  const std::optional<e2e::Response> head =
      Exchange(listener_.Port(), "HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->Header("Allow"), "GET");
}

// STRICT=true: HEAD is answered wherever GET is, and a 405 lists both.
TEST(StrictMetricsListenerTest, HeadAnswersAsGetAndA405ListsGetAndHead) {
  metrics::Registry registry;
  registry.AddCounter("scraped_total", "S.", {"by"}).Labels({"test"}).Add(3);
  MetricsListener listener(registry, {.strict = true});
  ASSERT_TRUE(listener.Listen(0));
  const std::optional<e2e::Response> head = Exchange(
      listener.Port(), "HEAD /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), std::string(metrics::kContentType));
  // The length is that of the body GET would send, although none follows. The registry is
  // unchanged since the request, so a new rendering has the same size.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(registry.Render().size()));
  EXPECT_EQ(head->body, "");
  const struct {
    const char* name;
    std::string request;
    int status;
    std::optional<std::string> allow;
  } cases[] = {
      {"POST /metrics",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 405,
       "GET, HEAD"},
      {"an unknown method on /metrics",
       "PURGE /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405, "GET, HEAD"},
      {"an unknown method elsewhere",
       "PURGE /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 404, std::nullopt},
      {"HEAD elsewhere", "HEAD /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 404,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tells the read not to wait for a body, which the 404 to HEAD does not send either.
    const bool isHead = c.request.starts_with("HEAD");
    const std::optional<e2e::Response> reply = Exchange(listener.Port(), c.request, isHead);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Allow"), c.allow);
  }
}

TEST_F(MetricsListenerTest, EachScrapeRendersAfresh) {
  // Added after SetUp began to listen, so it can show up only if the registry is rendered at the
  // request and not at Listen.
  metrics::Counter& later = registry_.AddCounter("later_total", "L.");
  later.Add(5);
  const std::optional<e2e::Response> reply = Exchange(listener_.Port(), Get("/metrics"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(SampleValue(reply->body, "later_total"), 5) << reply->body;
}

TEST_F(MetricsListenerTest, KeepsTheConnectionForTheNextRequest) {
  auto c = e2e::Connection::Open(listener_.Port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // No Connection header is sent: HTTP/1.1 keeps the connection open by default, and all three
    // rounds use the same socket.
    ASSERT_TRUE(c->Send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::optional<e2e::Response> reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->Header("Connection"));
  }
}

TEST_F(MetricsListenerTest, ClosesTheConnectionAfterARefusalAndWhatDoesNotArriveInTime) {
  // Content-Length 65 is one past the limit of 64 and no body byte is sent, so the 413 has to come
  // from the declared length alone.
  const struct {
    const char* name;
    std::string sent;
    int status;  // 0: closed unanswered
  } cases[] = {
      {"a refusal", "GET /metrics NOT-HTTP\r\n\r\n", 400},
      {"a body refused", "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n", 413},
      {"a request that never ends", "GET /metrics HTTP/1.1\r\nHost: h\r\n", 0},
      {"a connection that sends nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = e2e::Connection::Open(listener_.Port());
    ASSERT_TRUE(conn);
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn->Send(c.sent));
    }
    if (c.status != 0) {
      const std::optional<e2e::Response> reply = conn->Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->Header("Connection"), "close");
    }
    // Holds for both kinds of case: nothing follows a refusal, and status 0 gets no byte at all.
    // The 5 s leave ample room over the fixture's 300 ms timeout.
    EXPECT_EQ(conn->ReadRaw(5s), "") << "nothing more";
    EXPECT_TRUE(conn->Closed(0ms));
  }
}

TEST_F(MetricsListenerTest, AnswersOnIPv6LoopbackToo) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket probe(ioc);
  boost::system::error_code ec;
  // Opening without connecting only asks whether the system has the address family; with ec
  // passed, a failure is reported there and not thrown.
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6 on this machine: " << ec.message();
  auto c = e2e::Connection::Open(listener_.Port(), "::1");
  if (!c) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(c->Send(Get("/metrics")));
  const std::optional<e2e::Response> reply = c->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(MetricsListenerTest, APortInUseOrListeningTwiceIsAnError) {
  MetricsListener second(registry_);
  const errors::Status inUse = second.Listen(listener_.Port());
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().Message(),
            fmt::format("listen tcp :{}: bind: address already in use", listener_.Port()));
  // Listen stores the server only after the bind succeeded, so a failed call leaves the listener
  // as if it had never been tried.
  EXPECT_EQ(second.Port(), 0);

  // Port 0 could be bound at any time, so the error comes from the listener already holding a
  // server.
  const errors::Status twice = listener_.Listen(0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), ErrMetricsListening);
}

TEST_F(MetricsListenerTest, StopClosesTheListenerAndEveryConnectionAndAllowsListeningAgain) {
  // Copied now, because Port() gives 0 after Stop and the port is needed again below.
  const int port = listener_.Port();
  auto open = e2e::Connection::Open(port);  // a connection still open when it stops
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->Send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Reading the answer makes sure this connection is idle, between requests, when Stop comes.
  ASSERT_TRUE(open->Read());
  auto half = e2e::Connection::Open(port);  // and one in the middle of its request
  ASSERT_TRUE(half);
  // Without the empty line that ends the headers, the server is still waiting for the rest of this
  // request.
  ASSERT_TRUE(half->Send("GET /metrics HTTP/1.1\r\n"));
  listener_.Stop();
  EXPECT_EQ(listener_.Port(), 0);
  EXPECT_TRUE(open->Closed(2s));
  EXPECT_TRUE(half->Closed(2s));
  EXPECT_FALSE(e2e::Connection::Open(port));
  // Binds the very port just released. Listen makes a new server but reuses the route table of the
  // first run.
  ASSERT_TRUE(listener_.Listen(port));
  const std::optional<e2e::Response> reply = Exchange(listener_.Port(), Get("/metrics"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(MetricsListenerPortTest, PortsOutOfRangeAreErrors) {
  metrics::Registry registry;
  MetricsListener listener(registry);
  // The nearest values outside 0 to 65535 on either side. They are passed as 64 bits, since 65536
  // cut to 16 bits would become 0, a valid request for a free port.
  for (std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}}) {
    SCOPED_TRACE(port);
    const errors::Status st = listener.Listen(port);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), fmt::format("listen tcp: address {}: invalid port", port));
  }
}

TEST(MetricsListenerConcurrencyTest, ParallelScrapesOverSocketsSeeCountsOnlyGrow) {
  metrics::Registry registry;
  metrics::Counter& requests = registry.AddCounter("requests_total", "R.", {"route"});
  MetricsListener listener(registry);
  ASSERT_TRUE(listener.Listen(0));
  constexpr int kRecorders = 4;
  constexpr int kScrapers = 3;
  constexpr int kScrapesEach = 30;
  // Set to the full number before a thread starts; a recorder that saw 0 early would skip straight
  // to its tail.
  std::atomic<int> scrapersLeft{kScrapers};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRecorders; ++t) {
    threads.emplace_back([&] {
      // Record until every scrape is done, then a fixed tail to end on.
      while (scrapersLeft.load() > 0) requests.Labels({"/health"}).Inc();
      // Only this loop touches "/ready", so its total is known in advance, while that of "/health"
      // depends on timing.
      for (int i = 0; i < 1000; ++i) requests.Labels({"/ready"}).Inc();
    });
  }
  for (int s = 0; s < kScrapers; ++s) {
    threads.emplace_back([&] {
      // Counts down however the scrapes end, so the recorders always stop.
      struct Finished {
        std::atomic<int>& left;
        // A failed ASSERT returns from the lambda and still runs this destructor. Without it the
        // recorders would loop on and the joins below would never return.
        ~Finished() { left.fetch_sub(1); }
      } finished{scrapersLeft};
      auto c = e2e::Connection::Open(listener.Port());
      ASSERT_TRUE(c);
      double last = 0;
      for (int i = 0; i < kScrapesEach; ++i) {
        ASSERT_TRUE(c->Send("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
        const std::optional<e2e::Response> reply = c->Read();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        ASSERT_EQ(reply->Header("Content-Type"), metrics::kContentType);
        // The first scrape may come before a recorder has touched "/health"; a missing sample then
        // counts as 0.
        const double now =
            SampleValue(reply->body, "requests_total{route=\"/health\"}").value_or(0);
        // Compared only with this scraper's own previous value: equal is fine, smaller would mean
        // that a count was lost.
        ASSERT_GE(now, last);
        last = now;
      }
    });
  }
  // All increments are finished after the joins, so the last scrape can be checked for an exact
  // value: 4 recorders times 1000 is 4000.
  for (auto& t : threads) t.join();
  const std::optional<e2e::Response> last = Exchange(listener.Port(), Get("/metrics"));
  ASSERT_TRUE(last);
  EXPECT_EQ(SampleValue(last->body, "requests_total{route=\"/ready\"}"), kRecorders * 1000);
}

}  // namespace
}  // namespace catalogue::http

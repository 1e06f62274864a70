// Timeouts, Shutdown and the server record's Run.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/http.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/server.h"
#include "internal/http/server_testing.h"
#include "tests/e2e/harness.h"

namespace catalogue::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Answering;
using testing::ClosedUnanswered;
using testing::Echo;
using testing::Exchange;
using testing::GetRequest;
using testing::RunningServer;
using Catalogue = testing::MemoryCatalogue;

// The three durations share one type, so swapped arguments still compile: the order is read,
// write, idle. Other options keep their defaults.
ServerOptions Timeouts(Clock::duration read, Clock::duration write, Clock::duration idle) {
  ServerOptions o;
  o.read_timeout = read;
  o.write_timeout = write;
  o.idle_timeout = idle;
  return o;
}

// The blank line that ends the header section is never sent, so the request stays incomplete.
// Write and idle are 10 s, which leaves the 300 ms read timeout to end the wait.
TEST(ServerTimeoutTest, IncompleteHeaderClosedUnanswered) {
  RunningServer s(Echo, Timeouts(300ms, 10s, 10s));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_TRUE(ClosedUnanswered(*c));
}

// The request is 28 bytes, one per 60 ms, so it needs about 1.7 s against a timeout of 500 ms. A
// timer restarted by each byte would never fire here.
TEST(ServerTimeoutTest, ReadTimeoutCoversTheWholeRequest) {
  // Each byte arrives well within the timeout, the whole header does not.
  RunningServer s(Echo, Timeouts(500ms, 10s, 10s));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  std::thread trickle([&] {
    for (char ch : request) {
      // Sending fails once the server has closed the connection, which ends the thread early.
      if (!c->Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(60ms);
    }
  });
  // EXPECT rather than ASSERT: returning from the test here would destroy trickle while it is
  // still joinable, and that terminates the program.
  EXPECT_TRUE(ClosedUnanswered(*c));
  trickle.join();
}

// Three of the ten announced bytes arrive. Unlike an incomplete header, which gets no answer, a
// body that stalls still leads to a call of the handler, which sees the failure and can answer.
// The connection cannot be reused afterwards, because the rest of the body might still come in
// where the next request should start.
TEST(ServerTimeoutTest, SlowBodyReachesTheHandlerAsAnError) {
  RunningServer s(Echo, Timeouts(300ms, 10s, 10s));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Echo-Body-Error"), ErrBodyReadTimeout.Message());
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c->Closed(2s));
}

// With the read timeout at 10 s, a close within 5 s must come from the idle timeout. The exchange
// comes first because that timeout applies between requests, not to a connection that has sent
// none.
TEST(ServerTimeoutTest, IdleKeepAliveConnectionClosed) {
  RunningServer s(Echo, Timeouts(10s, 10s, 300ms));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(Exchange(*c, GetRequest("/x")));
  EXPECT_TRUE(c->Closed(5s));
}

// The idle timeout is 100 ms, so a connection still open after 700 ms shows that it was not
// applied. The close that follows comes from the read timeout at 1.5 s.
TEST(ServerTimeoutTest, NewConnectionWaitsTheReadTimeoutNotTheIdleTimeout) {
  RunningServer s(Echo, Timeouts(1500ms, 10s, 100ms));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Closed(700ms));
  EXPECT_TRUE(c->Closed(5s));
}

// The handler takes 400 ms against a write timeout of 200 ms, so the time spent in the handler
// counts towards that timeout and not just the sending.
TEST(ServerTimeoutTest, HandlerOverTheWriteTimeoutGetsNoAnswerOut) {
  RunningServer s(Answering([](Request&) {
                    std::this_thread::sleep_for(400ms);
                    return Response{.status = 200, .header = {}, .body = {}};
                  }),
                  Timeouts(10s, 200ms, 10s));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(GetRequest("/x")));
  EXPECT_TRUE(ClosedUnanswered(*c));
}

TEST(ServerTimeoutTest, ReaderTooSlowForTheWriteTimeoutIsCutOff) {
  // 64u << 20 is 67,108,864 bytes. The handler holds a reference to this string, so it is declared
  // before the server and outlives it.
  const std::string big(64u << 20, 'x');  // far more than the socket buffers hold
  RunningServer s(
      Answering([&](Request&) { return Response{.status = 0, .header = {}, .body = big}; }),
      Timeouts(10s, 1s, 10s));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(GetRequest("/x")));
  std::this_thread::sleep_for(2500ms);  // read nothing while the write times out
  std::string got = c->ReadRaw(5s);
  // The handler left the status at 0, which goes out as 200. The head had been sent before the
  // timeout struck, so the client sees a good status line and then a body cut short.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(got.size(), big.size());
  // No waiting time is given: after the read above the connection must already be over.
  EXPECT_TRUE(c->Closed(0ms));
}

// A handler that blocks until released, telling when it has started.
struct Gate {
  // A promise can be set once and hand out its future once, so a Gate serves a single request and
  // a single call of Enter.
  std::promise<void> entered;
  std::promise<void> release;
  // Initialised from release, so it must stay declared after it.
  std::shared_future<void> released = release.get_future().share();

  // A connection whose request is in the handler.
  std::unique_ptr<e2e::Connection> Enter(int port) {
    auto c = e2e::Connection::Open(port);
    // Returns before the wait below, which would never end if no request had reached the handler.
    if (!c || !c->Send(GetRequest("/x"))) return nullptr;
    entered.get_future().wait();
    return c;
  }

  // The handler keeps a pointer to this Gate, so tests declare the Gate before the server that
  // uses it. While waiting it blocks the server thread it runs on.
  Handler handler() {
    return Answering([this](Request&) {
      entered.set_value();
      released.wait();
      return Response{.status = 0, .header = {}, .body = "done"};
    });
  }
};

// Covers both ways of being idle: a connection kept alive after an answer, and one that has not
// sent a byte. Shutdown must close both without waiting for their timeouts.
TEST(ServerShutdownTest, IdleConnectionsClosedAndListenerGone) {
  RunningServer s(Echo);
  const int port = s.Port();
  auto idle = e2e::Connection::Open(port);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(Exchange(*idle, GetRequest("/x")));
  auto fresh = e2e::Connection::Open(port);  // connected, nothing sent yet
  ASSERT_TRUE(fresh);

  auto st = s.Core().Shutdown(Clock::now() + 5s);
  // The message is built just when the check fails, so st.error() is not read after a success.
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(s.ServeResult()) << "Serve succeeds after Shutdown";
  EXPECT_TRUE(idle->Closed(2s));
  EXPECT_TRUE(fresh->Closed(2s));
  EXPECT_FALSE(e2e::Connection::Open(port));
}

TEST(ServerShutdownTest, RequestInProgressFinishesThenCloses) {
  Gate gate;
  RunningServer s(gate.handler());
  auto c = gate.Enter(s.Port());
  ASSERT_TRUE(c);

  // Shutdown blocks until the request is answered, and the answer waits for this test to open the
  // gate, so it has to run on another thread.
  auto shutdown =
      std::async(std::launch::async, [&] { return s.Core().Shutdown(Clock::now() + 5s); });
  // The listener closes at once, while the handler still runs.
  EXPECT_TRUE(s.ServeResult()) << "Serve succeeds after Shutdown";
  // Still waiting after 200 ms shows that Shutdown is held up by the handler, not by its own 5 s
  // deadline.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);

  gate.release.set_value();
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The request did not ask for a close; the server adds the header because it is shutting down.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c->Closed(2s));
  auto st = shutdown.get();
  EXPECT_TRUE(st) << st.error();
}

TEST(ServerShutdownTest, DeadlinePassesFirst) {
  Gate gate;
  RunningServer s(gate.handler());
  auto c = gate.Enter(s.Port());
  ASSERT_TRUE(c);

  // The gate stays shut for the whole call, so the deadline is certain to pass first.
  auto st = s.Core().Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDeadlineExceeded);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // The request still finishes on its own.
  gate.release.set_value();
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
}

// A connection counts as busy from the time its request is being read, before the handler has been
// called. Sending the body after the failed Shutdown shows that the deadline did not cut the
// connection off.
TEST(ServerShutdownTest, BodyStillArrivingKeepsShutdownWaiting) {
  RunningServer s(Echo);
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  // "100 Continue" tells that the server is reading the body.
  ASSERT_EQ(c->ReadRaw(500ms), "HTTP/1.1 100 Continue\r\n\r\n");
  auto st = s.Core().Shutdown(Clock::now() + 300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDeadlineExceeded);
  ASSERT_TRUE(c->Send("0123456789"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_EQ(r->Header("Connection"), "close");
}

// Shutdown is final. A Serve that starts later fails with ErrServerClosed, whereas one already
// running when Shutdown comes returns success.
TEST(ServerShutdownTest, ShutdownBeforeServe) {
  HTTPServer core;
  core.SetHandler(Echo);
  ASSERT_TRUE(core.Listen(0));
  EXPECT_TRUE(core.Shutdown(Clock::now() + 1s));
  const errors::Status served = core.Serve();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), ErrServerClosed);
  HTTPServer unused;
  // Nothing was ever opened, so there is nothing to wait for and even a deadline of now is met.
  // The Listen that follows is refused all the same.
  EXPECT_TRUE(unused.Shutdown(Clock::now()));
  EXPECT_FALSE(unused.Listen(0));
}

// The levelled logger writing to a temporary file.
struct CapturedLogger {
  // Declared before logger, which is built on its descriptor and is destroyed first.
  testing::CapturedFd file;
  std::shared_ptr<logging::Logger> logger =
      std::make_shared<logging::Logger>(logging::Level::Info, file.Fd());
};

std::shared_ptr<const netaddr::Networks> Loopback() {
  return std::make_shared<const netaddr::Networks>(
      *netaddr::ParseNetworks("127.0.0.1", "trusted proxy"));
}

TEST(ServerRecordTest, NewServerKeepsItsFieldsAndTouchesNoNetwork) {
  CapturedLogger log;
  Catalogue catalogue;
  // Held in a variable so that the check below can compare the pointer itself: the record must
  // share this object, not a copy.
  auto trusted = Loopback();
  auto s = NewServer(3000, log.logger, catalogue.svc, trusted);
  EXPECT_EQ(s->port, 3000);
  EXPECT_EQ(s->logger, log.logger);
  EXPECT_EQ(s->produce_svc, catalogue.svc);
  EXPECT_EQ(s->trusted_proxies, trusted);
  EXPECT_EQ(s->routes, nullptr) << "the route table is built by Run";
  ASSERT_TRUE(s->server);
  // Port stays 0 until Listen has bound a socket, so this shows that construction opened none.
  EXPECT_EQ(s->server->Port(), 0);
  EXPECT_EQ(s->server->Options().read_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s->server->Options().write_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s->server->Options().idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s->server->Options().header_limit, 64u * 1024);
  EXPECT_EQ(s->server->Options().body_limit, 16u << 20);
  EXPECT_EQ(log.file.Text(), "");
}

TEST(ServerRecordTest, RunOnPortZeroServesUntilShutdown) {
  CapturedLogger log;
  Catalogue catalogue;
  auto s = NewServer(0, log.logger, catalogue.svc, Loopback());
  std::promise<errors::Status> result;
  // Run blocks until Shutdown, so it gets its own thread and hands its status back through the
  // promise.
  std::thread run([&] { result.set_value(s->Run()); });
  // Run gives no signal when it is listening, so the port is polled, for at most 5 s.
  const auto until = Clock::now() + 5s;
  while (s->server->Port() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_NE(s->server->Port(), 0);
  // The line names the port asked for, 0, not the free one that was picked.
  EXPECT_NE(log.file.Text().find("starting server on port: 0"), std::string::npos)
      << log.file.Text();

  for (std::string path : {"/health", "/ready"}) {
    auto r = e2e::Request(s->server->Port(), "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  }
  // HEAD is not served by the GET route; it is refused as a method that is not allowed.
  auto head = e2e::Request(s->server->Port(), "HEAD", "/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  auto added = e2e::Request(s->server->Port(), "POST", "/v1/produce", {},
                            R"([{"code":"Kiwi-1","name":"Kiwi","price":null}])");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201);
  // Asks the service directly rather than over HTTP. The code was posted as "Kiwi-1" and is found
  // as "kiwi-1", so case does not matter here.
  EXPECT_TRUE(testing::RunAwaitable(catalogue.svc->Find("kiwi-1")).has_value())
      << "stored in the service's table";

  // Must come before the future is read, which would otherwise wait for a Run that does not end.
  EXPECT_TRUE(s->Shutdown(Clock::now() + 5s));
  EXPECT_TRUE(result.get_future().get()) << "Run succeeds after Shutdown";
  run.join();
}

TEST(ServerRecordTest, PortInUseFailsAtOnceAfterTheStartLine) {
  boost::asio::io_context ioc;
  // The acceptor is bound and listening from here to the end of the test, which keeps the port
  // taken while Run tries it.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::tcp::v4(), 0});
  const int port = taken.local_endpoint().port();

  CapturedLogger log;
  Catalogue catalogue;
  auto s = NewServer(port, log.logger, catalogue.svc, Loopback());
  // Called on the test's own thread, since a failed bind makes it return instead of serving.
  const errors::Status run = s->Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(),
            fmt::format("listen tcp :{}: bind: address already in use", port));
  // The start line is logged before the bind is tried, so it is there although Run failed.
  EXPECT_NE(log.file.Text().find(fmt::format("starting server on port: {}", port)),
            std::string::npos);
}

TEST(ServerRecordTest, PortOutOfRangeFailsAtListen) {
  // The values would turn valid if cut to a narrower type: 65536 becomes 0 in 16 bits, and 1LL <<
  // 40 becomes 0 in 32 bits, which would quietly pick a free port. The range must be checked on
  // the full 64 bits.
  for (std::int64_t port : {-1LL, 65536LL, 1LL << 40}) {
    SCOPED_TRACE(port);
    CapturedLogger log;
    Catalogue catalogue;
    auto s = NewServer(port, log.logger, catalogue.svc, Loopback());
    const errors::Status run = s->Run();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(), fmt::format("listen tcp: address {}: invalid port", port));
  }
}

// The whole request path at once from many clients: the pipeline's stages,
// the route table and one catalogue table shared by every connection.
TEST(ServerRecordConcurrencyTest, EachCodeIsStoredOnceWhateverTheClientsRace) {
  CapturedLogger log;
  Catalogue catalogue;
  auto s = NewServer(0, log.logger, catalogue.svc, Loopback());
  std::thread run([&] { (void)s->Run(); });
  const auto until = Clock::now() + 5s;
  while (s->server->Port() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_NE(s->server->Port(), 0);

  constexpr int kClients = 8;
  constexpr int kCodes = 40;
  // Sized before the threads start and never resized, so each client can append to its own row
  // without a lock.
  std::vector<std::vector<int>> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by copy because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] {
      auto c = e2e::Connection::Open(s->server->Port());
      if (!c) return;
      for (int n = 0; n < kCodes; ++n) {
        // Every client posts every code, half of them in capitals.
        const std::string code = (i % 2 == 0 ? "code-" : "CODE-") + std::to_string(n);
        const std::string body = R"([{"code":")" + code + R"(","name":"n","price":null}])";
        auto r = Exchange(*c, fmt::format("POST /v1/produce HTTP/1.1\r\nHost: h\r\n"
                                          "Content-Length: {}\r\n\r\n{}",
                                          body.size(), body));
        // A lost answer is recorded as 0, so position n in a row still belongs to code n.
        statuses[static_cast<std::size_t>(i)].push_back(r ? r->status : 0);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(s->Shutdown(Clock::now() + 5s));
  run.join();

  for (int n = 0; n < kCodes; ++n) {
    SCOPED_TRACE(n);
    int created = 0, refused = 0;
    for (const auto& mine : statuses) {
      // Guards the indexing below: a client that could not connect has an empty row.
      ASSERT_EQ(mine.size(), static_cast<std::size_t>(kCodes));
      created += mine[static_cast<std::size_t>(n)] == 201;
      refused += mine[static_cast<std::size_t>(n)] == 500;
    }
    // Of the eight clients posting a code, one gets 201 and the other seven get 500, whichever
    // came first.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, kClients - 1);
  }
  // 40 codes, not 80: "code-7" and "CODE-7" are the same entry.
  EXPECT_EQ(catalogue.Codes().size(), static_cast<std::size_t>(kCodes));
}

TEST(ServerConcurrencyTest, ParallelKeepAliveClients) {
  ServerOptions o;
  // Fewer threads than the eight clients, so connections have to share a thread.
  o.threads = 4;
  RunningServer s(Echo, o);
  constexpr int kClients = 8;
  constexpr int kRequests = 100;
  // Each thread writes its own element, so no lock is needed; the joins below make the counts
  // visible here.
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto c = e2e::Connection::Open(s.Port());
      if (!c) return;
      for (int n = 0; n < kRequests; ++n) {
        // A body such as "3-42" occurs once in the test, so an answer meant for another client or
        // request would not match.
        std::string body = fmt::format("{}-{}", i, n);
        if (!c->Send(fmt::format("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}",
                                 body.size(), body))) {
          return;
        }
        auto r = c->Read();
        if (!r || r->body != body) return;
        ++answered[i];
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], kRequests) << "client " << i;
}

// Clients open connections and send requests without pause, so Shutdown meets idle, busy and newly
// accepted connections at once. A connection may be closed without an answer, but an answer that
// does arrive must be right.
TEST(ServerConcurrencyTest, ShutdownUnderLoad) {
  ServerOptions o;
  o.threads = 4;
  RunningServer s(Echo, o);
  const int port = s.Port();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> broken{0};  // answers that arrived but were wrong
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        auto c = e2e::Connection::Open(port);
        if (!c) return;  // the listener is gone
        while (!stop.load()) {
          auto r = Exchange(*c, GetRequest("/x"));
          if (!r) break;  // closed by the shutdown
          if (r->status != 200 || r->Header("X-Echo-Path") != "/x") ++broken;
          ++answered;
          // The server has announced the close, so the outer loop tries a new connection.
          if (r->Header("Connection") == "close") break;
        }
      }
    });
  }
  while (answered.load() < 200) std::this_thread::sleep_for(1ms);
  auto st = s.Core().Shutdown(Clock::now() + 5s);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(s.ServeResult()) << "Serve succeeds after Shutdown";
  // Set after Shutdown has returned, so the clients keep up the load throughout it.
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_FALSE(e2e::Connection::Open(port));
}

}  // namespace
}  // namespace catalogue::http

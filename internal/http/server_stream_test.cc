// Streamed answers through the server core over real sockets: a body
// produced over time outlives the read, idle and write deadlines, is not a
// request in flight, and ends when shutdown begins or the peer goes away.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/server_testing.h"
#include "tests/e2e/harness.h"

namespace catalogue::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CountingObserver;
using testing::RunningServer;

// Waits on an Asio timer, as a producer waiting for its next event does.
boost::asio::awaitable<void> Sleep(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A handler whose answer streams what producer writes.
Handler Streaming(StreamProducer producer) {
  // The lambda is not mutable, so each call copies producer into its answer and keeps its own. One
  // handler can therefore stream to several connections in turn.
  return [producer = std::move(producer)](Request&) -> boost::asio::awaitable<Response> {
    Response res;
    res.header.set(bhttp::field::content_type, "text/event-stream");
    res.stream = producer;
    co_return res;
  };
}

// The three deadlines add up to 300 ms, so a producer that waits 350 ms between pieces outlasts
// all of them in a single wait.
ServerOptions ShortDeadlines() {
  ServerOptions o;
  o.read_timeout = 100ms;
  o.write_timeout = 100ms;
  o.idle_timeout = 100ms;
  return o;
}

// Sets the promise when the producer's frame is gone, however it ended.
struct Exited {
  // The guard lives in the producer's coroutine frame, so its destructor runs on a return, an
  // exception or the destruction of a suspended frame. A promise can be set once only, and a
  // second set_value would throw out of a destructor: use one promise for one run of the producer.
  std::shared_ptr<std::promise<void>> done;
  ~Exited() { done->set_value(); }
};

// What arrives on c until it holds text or the peer closes, within 5 s.
std::string ReadUntil(e2e::Connection& c, std::string_view text) {
  std::string got;
  const auto until = Clock::now() + 5s;
  // Reads in slices of 50 ms. An empty slice alone may just mean that nothing has arrived yet, so
  // the loop stops early only when the peer has closed as well.
  while (got.find(text) == std::string::npos && Clock::now() < until) {
    std::string more = c.ReadRaw(50ms);
    got += more;
    if (more.empty() && c.Closed(0ms)) break;
  }
  // The result may lack text, after a close or a timeout; callers have to check it.
  return got;
}

TEST(ServerStreamTest, PiecesArriveOverTimeBeyondEveryDeadline) {
  // Each wait is longer than the read, idle and write timeouts together.
  RunningServer s(
      Streaming([](StreamWriter& w) -> boost::asio::awaitable<void> {
        for (const char* piece : {"data: one\n\n", "data: two\n\n", "data: three\n\n"}) {
          co_await Sleep(350ms);
          if (!co_await w.Write(piece)) co_return;
        }
      }),
      ShortDeadlines());
  // HTTP/1.0 has no chunked coding, so there the body goes out bare and the closing of the
  // connection marks its end. Neither version can announce a Content-Length, as the size is
  // unknown when the head is written.
  const struct {
    const char* version;
    std::optional<std::string> transfer_encoding;
  } cases[] = {{"HTTP/1.1", "chunked"}, {"HTTP/1.0", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto conn = e2e::Connection::Open(s.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(std::string("GET /events ") + c.version + "\r\nHost: h\r\n\r\n"));
    // Three waits of 350 ms make the whole answer take at least 1.05 s, so the read gets a
    // generous limit.
    const std::optional<e2e::Response> r = conn->Read(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r->Header("Transfer-Encoding"), c.transfer_encoding);
    EXPECT_FALSE(r->Header("Content-Length"));
    EXPECT_EQ(r->Header("Connection"), "close") << "a stream is the connection's last answer";
    EXPECT_EQ(r->body, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_TRUE(conn->Closed(2s));
  }
}

TEST(ServerStreamTest, GatheredPiecesGoOutAsOnePieceInOrder) {
  RunningServer s(Streaming([](StreamWriter& w) -> boost::asio::awaitable<void> {
    // The arrays sit in the coroutine frame, which keeps the spans valid while a write is
    // suspended. The pieces of first hold 6 + 0 + 9 = 15 bytes, hence the chunk size "f" expected
    // below; second is 15 bytes in one piece.
    const std::string_view first[] = {"id: 1\n", "", "data: a\n\n"};
    // A write of nothing must not become a chunk: a chunk of size 0 is the end marker of a chunked
    // body, and the client would miss everything after it.
    const std::string_view nothing[] = {"", ""};
    const std::string_view second[] = {"id: 2\ndata: b\n\n"};
    for (std::span<const std::string_view> pieces :
         {std::span<const std::string_view>(first), std::span<const std::string_view>(nothing),
          std::span<const std::string_view>(second)}) {
      if (!co_await w.Write(pieces)) co_return;
    }
  }));
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    auto conn = e2e::Connection::Open(s.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(std::string("GET /events ") + version + "\r\nHost: h\r\n\r\n"));
    // The text looked for never arrives, so this collects all bytes until the server closes the
    // connection.
    const std::string raw = ReadUntil(*conn, "\r\n\r\nnever");
    const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    if (std::string_view(version) == "HTTP/1.1") {
      // One chunk per write with pieces; none for a write of nothing.
      EXPECT_EQ(body, "f\r\nid: 1\ndata: a\n\n\r\nf\r\nid: 2\ndata: b\n\n\r\n0\r\n\r\n");
    } else {
      EXPECT_EQ(body, "id: 1\ndata: a\n\nid: 2\ndata: b\n\n");
    }
  }
}

// A server whose stream says hello, then has nothing more to say for far
// longer than any deadline; and a client that has read the hello.
class OpenStreamTest : public ::testing::Test {
 protected:
  // Returns once the hello has arrived, so each test starts with the head written and the producer
  // past its first write.
  void SetUp() override {
    client_ = e2e::Connection::Open(server_.Port());
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
    received_ = ReadUntil(*client_, "data: hello\n\n");
    ASSERT_NE(received_.find("data: hello\n\n"), std::string::npos) << received_;
  }

  // The order of these members matters. The server's producer copies exited_ and the server keeps
  // a pointer to observer_, so both come before server_. Members are destroyed in reverse, so the
  // client goes first, then the server, then the observer it reports to.
  std::shared_ptr<std::promise<void>> exited_ = std::make_shared<std::promise<void>>();
  std::future<void> producer_gone_ = exited_->get_future();
  CountingObserver observer_;
  RunningServer server_{
      Streaming([exited = exited_](StreamWriter& w) -> boost::asio::awaitable<void> {
        Exited guard{exited};
        if (!co_await w.Write("data: hello\n\n")) co_return;
        // Nothing in the test waits this long: the producer can leave this point in time only if
        // the server ends the stream.
        co_await Sleep(1h);
        (void)co_await w.Write("data: too late\n\n");
      }),
      {},
      nullptr,
      &observer_};
  std::unique_ptr<e2e::Connection> client_;
  std::string received_;
};

TEST_F(OpenStreamTest, ShutdownEndsTheStreamWhichIsNotInFlight) {
  EXPECT_EQ(observer_.started.load(), 1);
  EXPECT_EQ(observer_.ended.load(), 1) << "the request ended when its head was written";

  // The producer would wait an hour: only the stream's end lets shutdown
  // finish before its deadline.
  const errors::Status st = server_.Core().Shutdown(Clock::now() + 5s);
  EXPECT_TRUE(st) << st.error();
  // A wait of zero: the producer's frame must already be gone when Shutdown returns, not some time
  // later.
  EXPECT_EQ(producer_gone_.wait_for(0s), std::future_status::ready);
  received_ += client_->ReadRaw(5s);
  EXPECT_TRUE(received_.ends_with("\r\n0\r\n\r\n")) << "the body ends cleanly: " << received_;
  EXPECT_EQ(received_.find("too late"), std::string::npos);
  EXPECT_TRUE(client_->Closed(0ms));
  EXPECT_EQ(observer_.closed.load(), observer_.opened.load());
}

TEST_F(OpenStreamTest, PeerGoneEndsTheStream) {
  // Drops the client's connection while the producer sleeps. No write is pending that could fail,
  // so the server has to notice the lost peer by other means.
  client_.reset();
  EXPECT_EQ(producer_gone_.wait_for(5s), std::future_status::ready);
  // The producer's frame goes before the close is counted, so poll for it, up to 500 times 10 ms =
  // 5 s.
  for (int i = 0; i < 500 && observer_.closed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(observer_.closed.load(), 1) << "the connection closed with its stream";
}

TEST(ServerStreamTest, StreamThatStartsDuringShutdownEndsAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The two promises fix the order: entered tells the test that the handler runs, and released
  // holds it there until shutdown is under way. entered can be set once, so this server takes a
  // single request.
  RunningServer s([&](Request&) -> boost::asio::awaitable<Response> {
    entered.set_value();
    released.wait();  // shutdown begins while the handler runs
    Response res;
    res.stream = [](StreamWriter&) -> boost::asio::awaitable<void> { co_await Sleep(1h); };
    co_return res;
  });
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();
  // Shutdown blocks until the connections are done, so it needs a thread of its own while the test
  // releases the handler.
  auto shutdown =
      std::async(std::launch::async, [&] { return s.Core().Shutdown(Clock::now() + 5s); });
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout) << "the handler still runs";
  release.set_value();
  const errors::Status st = shutdown.get();
  EXPECT_TRUE(st) << st.error();
  const std::optional<e2e::Response> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The head still goes out, but the hour-long producer is cut short and the body ends empty, well
  // within shutdown's 5 s.
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(c->Closed(2s));
}

TEST(ServerStreamTest, ProducerThatThrowsEndsTheConnectionWithoutTheLastChunk) {
  RunningServer s(Streaming([](StreamWriter& w) -> boost::asio::awaitable<void> {
    if (!co_await w.Write("data: hello\n\n")) co_return;
    throw std::runtime_error("feed failed");
  }));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string got = c->ReadRaw(5s);
  EXPECT_NE(got.find("data: hello\n\n"), std::string::npos) << got;
  // The last chunk would tell the client that the body is complete. Leaving it out is the only
  // sign of failure left, as the 200 has already been sent.
  EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << "a client can tell the body was cut: " << got;
  EXPECT_TRUE(c->Closed(0ms));
}

TEST(ServerStreamTest, HeadOfAStreamedAnswerHasNoBody) {
  bool produced = false;
  RunningServer s(Streaming([&](StreamWriter& w) -> boost::asio::awaitable<void> {
    produced = true;
    (void)co_await w.Write("data: hello\n\n");
  }));
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("HEAD /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The flag tells the reader to expect no body in spite of the chunked header, which is there
  // because a GET would be answered with it.
  const std::optional<e2e::Response> r = c->Read(5s, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(c->Closed(2s));
  // Checked after the close, when a producer started by mistake would have had its chance to run.
  EXPECT_FALSE(produced);
}

}  // namespace
}  // namespace catalogue::http

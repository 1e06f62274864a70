/*
 * Runs Client against a live Redis server that the tests pause, kill, restart and reconfigure, and
 * against a hand-written TCP peer that sends broken replies. The test thread starts commands and
 * blocks on their futures while the client's coroutines run on the thread of a test loop.
 * Availability reports from the clients of a test gather in one shared record, so tests check the
 * number and order of changes as well as the replies. Each test starts its server or peer first,
 * then connects a client and usually waits until it is available before making calls.
 */
#include "pkg/redis/client.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/errors.h"
#include "pkg/redis/loop_testing.h"
#include "pkg/redis/redis_server_testing.h"

namespace catalogue::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Clients stay in clients_ until the test ends, so a client made in an earlier round of a test's
// loop still exists, and goes on retrying unless the test closed it. All of them report to the
// same changes_, which is why tests with several clients count reports instead of expecting just
// one.
class ClientTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> options = {}) {
    auto started = TestServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  // A started client of url on the test's loop.
  Client& Connect(const std::string& url, Options options = {}) {
    // EXPECT is used because ASSERT returns without a value and this function must return a
    // reference. value_or then gives the client an empty URL instead of reading a result that
    // holds an error.
    auto parsed = ParseURL(url);
    EXPECT_TRUE(parsed) << parsed.error();
    clients_.push_back(std::make_unique<Client>(loop_.Executor(), parsed.value_or(URL{}), options,
                                                changes_.Handler()));
    clients_.back()->Start();
    return *clients_.back();
  }

  // Available turns true only after the handshake and the first health check, so a test that
  // continues from here has a connection that has already answered commands. The server's log is
  // read only if the wait fails.
  Client& ConnectAndWait(const std::string& url, Options options = {}) {
    Client& client = Connect(url, options);
    EXPECT_TRUE(WaitFor([&] { return client.Available(); }, 3s)) << server_->Log();
    return client;
  }

  // Blocks the test thread until the reply or failure is there. It must not be called from the
  // loop's own thread, which has to stay free to run the coroutine.
  errors::Result<Reply> Exec(Client& client, std::vector<std::string> args) {
    return loop_.Run([&] {
      const std::vector<std::string_view> views(args.begin(), args.end());
      return client.Exec(views);
    });
  }

  // Returns before the command is sent, so several calls can be in flight at once. args and views
  // end with this function while the coroutine runs later on the loop, so this relies on Exec
  // having taken in the arguments by the time it returns its awaitable.
  std::future<errors::Result<Reply>> Spawn(Client& client, std::vector<std::string> args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    return asio::co_spawn(loop_.Context(), client.Exec(views), asio::use_future);
  }

  // Members are destroyed in reverse order: the clients go first, while the server, the loop they
  // run on and the record their handlers write to still exist. Moving clients_ above any of these
  // would break that.
  Changes changes_;
  TestLoop loop_;
  std::unique_ptr<TestServer> server_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(ClientTest, AnswersEachKindOfReplyAndKeepsErrorRepliesApartFromFailures) {
  StartServer();
  Client& client = ConnectAndWait(server_->URL());
  // The cases run in order against one server and build on each other: GET k needs the SET before
  // it, and the last INCR fails because k holds "v". INCR n gives 1 because a missing key counts
  // as 0. The value with a zero byte is built with its length, 3, since a plain literal would end
  // at "b".
  const struct {
    std::vector<std::string> command;
    Reply want;
  } cases[] = {
      {{"SET", "k", "v"}, Reply::Status("OK")},
      {{"GET", "k"}, Reply::String("v")},
      {{"GET", "missing"}, Reply()},
      {{"INCR", "n"}, Reply::Integer(1)},
      {{"RPUSH", "list", "a", std::string("b\0c", 3)}, Reply::Integer(2)},
      {{"LRANGE", "list", "0", "-1"},
       Reply::Array({Reply::String("a"), Reply::String(std::string("b\0c", 3))})},
      {{"INCR", "k"}, Reply::Error("ERR value is not an integer or out of range")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    auto got = Exec(client, c.command);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  auto unknown = Exec(client, {"NOSUCHCOMMAND"});
  // The Result must hold a value even though the server refused the command; only a transport
  // failure would make it an error.
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->IsError());
  EXPECT_TRUE(unknown->Text().starts_with("ERR unknown command")) << *unknown;
  // The connection goes on working after an error reply.
  EXPECT_EQ(Exec(client, {"PING"}), Reply::Status("PONG"));
}

TEST_F(ClientTest, MatchesEveryPipelinedReplyToItsCaller) {
  StartServer();
  Client& client = ConnectAndWait(server_->URL());
  constexpr int kCalls = 2000;
  std::vector<std::future<errors::Result<Reply>>> echoes, counts;
  // ECHO and INCR alternate, so 4000 calls share the connection. An ECHO reply carries its
  // caller's number and shows any mix-up directly; a reply shifted by one place would even be of
  // the wrong kind.
  for (int i = 0; i < kCalls; ++i) {
    echoes.push_back(Spawn(client, {"ECHO", "call " + std::to_string(i)}));
    counts.push_back(Spawn(client, {"INCR", "calls"}));
  }
  // The INCR replies must be the numbers 1 to 2000, each exactly once, in whatever order the
  // callers got them. The extra element lets a count serve as the index, leaving element 0 unused.
  std::vector<bool> seen(kCalls + 1, false);
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    auto echo = echoes[i].get();
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(*echo, Reply::String("call " + std::to_string(i)));
    auto count = counts[i].get();
    ASSERT_TRUE(count) << count.error();
    // Both bounds are asserted, not just expected, because the count is used as an index into seen
    // right below.
    ASSERT_GE(count->Integer(), 1);
    ASSERT_LE(count->Integer(), kCalls);
    EXPECT_FALSE(seen[count->Integer()]) << "two callers got " << *count;
    seen[count->Integer()] = true;
  }
  EXPECT_EQ(Exec(client, {"GET", "calls"}), Reply::String(std::to_string(kCalls)));
}

TEST_F(ClientTest, KeepsLargePipelinedCommandsWhole) {
  StartServer();
  Client& client = ConnectAndWait(server_->URL());
  constexpr int kCalls = 40;
  // The server stops reading for a while, so the socket's buffers fill and a
  // write stays unfinished while commands come, first in a burst that
  // queues before the writer starts, then one by one.
  auto value = [](int i) { return std::string(300'000 + i, static_cast<char>('a' + i % 26)); };
  std::vector<std::future<errors::Result<Reply>>> sets;
  server_->Pause();
  for (int i = 0; i < kCalls; ++i) {
    sets.push_back(Spawn(client, {"SET", std::to_string(i), value(i)}));
    // Calls 0 to 19 come as one burst; calls 20 to 39 come about 2 ms apart. The pauses add up to
    // some 40 ms, so the server resumes long before the 2 s deadline of the first call.
    if (i >= kCalls / 2) std::this_thread::sleep_for(2ms);
  }
  server_->Resume();
  for (auto& set : sets) EXPECT_EQ(set.get(), Reply::Status("OK"));
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    auto got = Exec(client, {"GET", std::to_string(i)});
    ASSERT_TRUE(got) << got.error();
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two values of 300 kB.
    EXPECT_TRUE(*got == Reply::String(value(i)))
        << "wrong value of " << got->Text().size() << " bytes";
  }
}

TEST_F(ClientTest, LogsInWithThePasswordOfTheURL) {
  StartServer({"--requirepass", "s3cret"});
  Client& client = ConnectAndWait("redis://:s3cret@127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_EQ(Exec(client, {"SET", "k", "v"}), Reply::Status("OK"));
}

TEST_F(ClientTest, LogsInAsTheUserOfTheURL) {
  StartServer({"--user", "alice", "on", ">pw", "~*", "&*", "+@all"});
  Client& client = ConnectAndWait("redis://alice:pw@127.0.0.1:" + std::to_string(server_->Port()));
  // The server's default user has no password here, so commands would also work without logging
  // in. Only the name the server reports shows that the connection runs as alice.
  EXPECT_EQ(Exec(client, {"ACL", "WHOAMI"}), Reply::String("alice"));
}

TEST_F(ClientTest, RefusedLoginLeavesTheStoreUnavailableWithoutShowingThePassword) {
  StartServer({"--requirepass", "s3cret"});
  const std::string port = std::to_string(server_->Port());
  for (const std::string& url :
       {"redis://:wrong-one@127.0.0.1:" + port, "redis://127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    Client& client = Connect(url);
    // Each client reports its first failed attempt once and its further failures not at all, so
    // the number of reports equals the number of clients: 1 in the first round, 2 in the second.
    // The last report is then the one of this round's client.
    ASSERT_TRUE(changes_.WaitCount(clients_.size(), 3s));
    const auto change = changes_.Snapshot().back();
    EXPECT_FALSE(change.available);
    EXPECT_TRUE(change.reason.find("WRONGPASS") != std::string::npos ||
                change.reason.find("NOAUTH") != std::string::npos)
        << change.reason;
    // The reason goes to the availability handler, which may log it, so it must not contain the
    // password that was tried.
    EXPECT_EQ(change.reason.find("wrong-one"), std::string::npos) << change.reason;
    EXPECT_FALSE(client.Available());
    auto call = Exec(client, {"PING"});
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), ErrUnavailable);
  }
}

TEST_F(ClientTest, UsesTheDatabaseOfTheURLOverTCPAndUnixSockets) {
  StartServer();
  Client& five = ConnectAndWait(server_->URL() + "/5");
  Client& zero = ConnectAndWait(server_->URL());
  Client& unixFive = ConnectAndWait(server_->UnixURL() + "?db=5");
  ASSERT_EQ(Exec(five, {"SET", "k", "in five"}), Reply::Status("OK"));
  // An empty reply shows that the key was written to database 5 and not to 0; the Unix socket
  // client then finds it there.
  EXPECT_EQ(Exec(zero, {"GET", "k"}), Reply());
  EXPECT_EQ(Exec(unixFive, {"GET", "k"}), Reply::String("in five"));
  auto info = Exec(unixFive, {"CLIENT", "INFO"});
  ASSERT_TRUE(info) << info.error();
  // CLIENT INFO describes the very connection it is sent on. The spaces around db=5 keep a value
  // such as db=50 from matching.
  EXPECT_NE(info->Text().find(" db=5 "), std::string::npos) << *info;
}

TEST_F(ClientTest, TimesOutWhileTheServerIsStoppedAndRecoversWhenItContinues) {
  StartServer();
  Options options;
  // With the default interval and timeout of 1 s each, the health check could drop the connection
  // before the call's own 2 s are up, and the lower bound of 1900 ms below would not hold.
  options.health_interval = std::chrono::hours(1);  // the call's own deadline, not the health check
  Client& client = ConnectAndWait(server_->URL(), options);
  // The two keys hold different values so that a late reply to GET a, given to the later GET b,
  // would be seen as "A" instead of "B".
  ASSERT_EQ(Exec(client, {"MSET", "a", "A", "b", "B"}), Reply::Status("OK"));
  server_->Pause();
  const auto start = std::chrono::steady_clock::now();
  auto call = Exec(client, {"GET", "a"});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), ErrTimeout);
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 2500ms);
  // Reconnecting reaches the stopped server's backlog, but its PING goes unanswered.
  auto meanwhile = Exec(client, {"PING"});
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), ErrUnavailable);

  std::this_thread::sleep_for(1s);
  server_->Resume();
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return client.Available(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 2s);
  // The stopped server now answers the timed-out GET a too, but on the
  // dropped connection: the next call gets its own reply.
  EXPECT_EQ(Exec(client, {"GET", "b"}), Reply::String("B"));
  const auto changes = changes_.Snapshot();
  // Available, lost, available again: the attempts that fail while the server is stopped add no
  // reports of their own.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_TRUE(changes[0].available);
  EXPECT_FALSE(changes[1].available);
  EXPECT_NE(changes[1].reason.find("no reply within 2000 ms"), std::string::npos)
      << changes[1].reason;
  EXPECT_TRUE(changes[2].available);
}

// A command that waits for its thread, busy with other work (decoding a
// large request, say), has not been sent yet: its deadline starts when it
// is, so a thread busier than the deadline does not fail a call Redis
// answers at once.
TEST_F(ClientTest, TheDeadlineStartsWhenTheCommandIsSentNotWhileItsThreadIsBusy) {
  StartServer();
  Options options;
  options.call_timeout = 200ms;
  options.health_interval = std::chrono::hours(1);  // the call's own deadline, not the health check
  Client& client = ConnectAndWait(server_->URL(), options);
  for (const char* message : {"first", "second", "third"}) {
    SCOPED_TRACE(message);
    // On the loop in this order: the call, which queues its command and the
    // writer; work that holds the thread past the deadline; the writer.
    auto call = Spawn(client, {"ECHO", message});
    // Holds the loop's thread for 500 ms against a deadline of 200 ms. If the deadline ran from
    // the moment the command was queued, it would have passed 300 ms before the writer got its
    // turn.
    asio::post(loop_.Context(), [] { std::this_thread::sleep_for(500ms); });
    const errors::Result<Reply> reply = call.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Reply::String(message));
  }
  EXPECT_TRUE(client.Available());
  const auto changes = changes_.Snapshot();
  // A single report means the connection was never dropped and remade between the three rounds,
  // which the replies alone would not show.
  ASSERT_EQ(changes.size(), 1u) << changes.back().reason;
  EXPECT_TRUE(changes[0].available);
}

TEST_F(ClientTest, FailsWhileTheServerIsGoneAndWorksWithinTwoSecondsOfItsReturn) {
  StartServer();
  Client& client = ConnectAndWait(server_->URL());
  auto stuck = Spawn(client, {"BLPOP", "nothing", "0"});  // waits for the server's end
  // Gives the command time to reach the server. Killing it after 50 ms, far within the 2 s
  // deadline, makes the call end with ErrConnectionLost and not ErrTimeout.
  std::this_thread::sleep_for(50ms);
  server_->Kill();
  auto lost = stuck.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), ErrConnectionLost);
  // Long enough for the back-off to reach its ceiling.
  std::this_thread::sleep_for(1500ms);
  auto down = Exec(client, {"PING"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), ErrUnavailable);

  ASSERT_TRUE(server_->Restart()) << server_->Log();
  const auto back = std::chrono::steady_clock::now();
  // The default back-off waits at most 1 s between attempts, so a new attempt begins within that
  // time of the server's return and leaves the rest of the 2 s for the handshake.
  EXPECT_TRUE(WaitFor([&] { return Exec(client, {"PING"}).has_value(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 2s);
  const auto changes = changes_.Snapshot();
  ASSERT_EQ(changes.size(), 3u) << "one report per change, however many attempts failed";
  EXPECT_TRUE(changes[0].available);
  EXPECT_FALSE(changes[1].available);
  EXPECT_EQ(changes[1].reason, "connection closed by the server");
  EXPECT_TRUE(changes[2].available);
}

TEST_F(ClientTest, StartsWithoutTheServerAndConnectsOnceItComes) {
  StartServer();
  // Starting and then killing the server yields a URL whose port nobody listens on, so the first
  // attempt is refused at once. Restart must bring the server back at the same address, since the
  // client keeps its URL.
  server_->Kill();
  Client& client = Connect(server_->URL());
  ASSERT_TRUE(changes_.WaitCount(1, 3s));
  EXPECT_FALSE(changes_.Snapshot()[0].available);
  EXPECT_NE(changes_.Snapshot()[0].reason.find("Connection refused"), std::string::npos)
      << changes_.Snapshot()[0].reason;
  ASSERT_TRUE(server_->Restart());
  EXPECT_TRUE(WaitFor([&] { return client.Available(); }, 2s));
  EXPECT_EQ(Exec(client, {"PING"}), Reply::Status("PONG"));
}

TEST_F(ClientTest, CloseFailsTheCallsInProgressAtOnce) {
  StartServer();
  Client& client = ConnectAndWait(server_->URL());
  server_->Pause();
  auto pending = Spawn(client, {"PING"});
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  client.Close();
  auto closed = pending.get();
  // The paused server cannot answer, and 500 ms is well below the 2 s call deadline, so only Close
  // can have ended the call this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ErrClosed);
  auto after = Exec(client, {"PING"});
  ASSERT_FALSE(after);
  // A closed client must be told apart from one that is merely reconnecting, which would give
  // ErrUnavailable.
  EXPECT_EQ(after.error(), ErrClosed);
  server_->Resume();
}

// A TCP listener that answers PING with PONG (or not) and then sends garbage.
class GarbagePeer {
 public:
  // Binding to port 0 lets the system choose a free port, which URL reads back from the acceptor.
  // The socket listens before the coroutine starts, so a client that connects early waits in the
  // backlog instead of being refused.
  GarbagePeer(std::string garbage, bool greet) : garbage_(std::move(garbage)), greet_(greet) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    asio::co_spawn(loop_.Context(), Accept(), asio::detached);
  }
  // Stops the loop before the members go: acceptor_ is destroyed ahead of loop_, and garbage_ is
  // what the Serve coroutines send from.
  ~GarbagePeer() { loop_.Stop(); }

  std::string URL() const {
    return "redis://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so the client can reconnect while an earlier
      // connection is still open.
      asio::co_spawn(loop_.Context(), Serve(std::move(socket)), asio::detached);
    }
  }

  // Sends one answer per read, whatever the read holds, so the greeting fits only as long as the
  // client's PING and health check arrive in separate reads. The count is local to the connection:
  // a reconnecting client is greeted again and gets garbage only from its third read on. Without
  // greet, garbage is the answer from the first read.
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    char buffer[4096];
    std::size_t greeted = 0;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The handshake's PING with its message, then its health check.
      const std::string& answer =
          greeted < kGreeting.size() && greet_ ? kGreeting[greeted] : garbage_;
      ++greeted;
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
  }

  // The first answer repeats the message of the handshake's PING as a string of 22 bytes and has
  // to change together with that message in the client. The second is an integer reply that lets
  // the health check pass.
  inline static const std::array<std::string, 2> kGreeting = {"$22\r\nredis-client-handshake\r\n",
                                                              ":1\r\n"};
  std::string garbage_;
  bool greet_;
  TestLoop loop_;
  // Declared after loop_ because its initializer takes the loop's context.
  asio::ip::tcp::acceptor acceptor_{loop_.Context()};
};

std::string RandomBytes(unsigned seed) {
  // The generator is seeded with a fixed number and its output is set by the C++ standard, so a
  // failing case can be repeated with the same bytes.
  std::mt19937 random(seed);
  std::string bytes(256, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  bytes[0] = '\x01';  // not a reply type, so the reader cannot just wait for more
  return bytes;
}

TEST_F(ClientTest, DropsAPeerThatAnswersGarbage) {
  Options options;
  options.call_timeout = 300ms;
  const struct {
    std::string garbage;
    const errors::Error* want;
  } cases[] = {
      {"xyz\r\n", &ErrProtocol},
      {":12a\r\n", &ErrProtocol},
      {"$-9\r\n", &ErrProtocol},
      {RandomBytes(1), &ErrProtocol},
      {RandomBytes(2), &ErrProtocol},
      {"+OK\r\n+and a reply that nothing asked for\r\n", nullptr},
      {"*2147483647\r\n:1\r\n", &ErrTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.garbage);
    GarbagePeer peer(c.garbage, /*greet=*/true);
    Client& client = ConnectAndWait(peer.URL(), options);
    auto call = Exec(client, {"GET", "k"});
    if (c.want == nullptr) {
      EXPECT_EQ(call, Reply::Status("OK"));
    } else {
      ASSERT_FALSE(call) << *call;
      EXPECT_EQ(call.error(), *c.want) << call.error();
    }
    EXPECT_TRUE(WaitFor([&] { return !client.Available(); }, 1s));
    // Stops the client from reconnecting before the peer is destroyed at the end of the round,
    // since the client itself lives until the test ends.
    client.Close();
  }
}

// Garbage, or +PONG to everything (a peer that is not Redis but looks like
// it to a bare PING), never makes a working connection.
TEST_F(ClientTest, StaysUnavailableWhenThePeerAnswersTheHandshakeWithGarbage) {
  const struct {
    std::string answer;
    std::string reason;
  } cases[] = {
      {"xyz\r\n", "PING: protocol error"},
      {"+PONG\r\n", "PING: not answered as Redis answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Reports of earlier rounds stay in the record, so this round's first report is at index
    // before: 0 in the first round, 1 in the second.
    const std::size_t before = changes_.Snapshot().size();
    GarbagePeer peer(c.answer, /*greet=*/false);
    Client& client = Connect(peer.URL());
    ASSERT_TRUE(changes_.WaitCount(before + 1, 3s));
    const auto change = changes_.Snapshot()[before];
    EXPECT_FALSE(change.available);
    EXPECT_NE(change.reason.find(c.reason), std::string::npos) << change.reason;
    std::this_thread::sleep_for(200ms);  // a few more attempts, none reported
    EXPECT_EQ(changes_.Snapshot().size(), before + 1);
    EXPECT_FALSE(client.Available());
    client.Close();
  }
}

// With no call in flight, the health check notices a stopped server within
// its interval and deadline, and a server that refuses writes (over
// maxmemory) makes the client unavailable while reads still work.
TEST_F(ClientTest, HealthCheckNoticesAStoppedServerAndOneThatRefusesWrites) {
  StartServer();
  Options options;
  options.health_interval = 100ms;
  options.health_timeout = 200ms;
  Client& client = ConnectAndWait(server_->URL(), options);
  ASSERT_EQ(Exec(client, {"SET", "a", "A"}), Reply::Status("OK"));

  server_->Pause();
  // A check starts within 100 ms and is given up after another 200 ms, so 1 s leaves ample room.
  // No call is in flight here, so no call deadline can be the cause.
  EXPECT_TRUE(WaitFor([&] { return !client.Available(); }, 1s));
  server_->Resume();
  EXPECT_TRUE(WaitFor([&] { return client.Available(); }, 2s));

  // With a limit of one byte the server refuses commands that could add data but still runs reads
  // and CONFIG. The same connection can therefore lift the limit again below, 0 meaning no limit.
  ASSERT_EQ(Exec(client, {"CONFIG", "SET", "maxmemory", "1"}), Reply::Status("OK"));
  EXPECT_TRUE(WaitFor([&] { return !client.Available(); }, 1s));
  EXPECT_EQ(Exec(client, {"GET", "a"}), Reply::String("A")) << "reads go on";
  auto refused = Exec(client, {"SET", "b", "B"});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->Text().starts_with("OOM")) << *refused;
  ASSERT_EQ(Exec(client, {"CONFIG", "SET", "maxmemory", "0"}), Reply::Status("OK"));
  EXPECT_TRUE(WaitFor([&] { return client.Available(); }, 1s));

  const auto changes = changes_.Snapshot();
  // Available, stopped, available, writes refused, available. The refusal counts as a change
  // although the connection itself goes on working.
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_NE(changes[1].reason.find("no answer to the health check within 200 ms"),
            std::string::npos)
      << changes[1].reason;
  EXPECT_NE(changes[3].reason.find("writes refused: OOM"), std::string::npos) << changes[3].reason;
}

// A primary demoted to a replica answers writes with READONLY: the call gets
// that reply and the connection is remade, which fails while the server is
// a replica and works again once it is a primary.
TEST_F(ClientTest, LeavesAServerThatWasDemotedToAReplica) {
  StartServer();
  auto other = TestServer::Start();
  ASSERT_TRUE(other) << other.error();
  Client& client = ConnectAndWait(server_->URL());
  // Turns the test's own server into a replica of the second one through the client's connection,
  // which stays open and now leads to a server that refuses writes.
  ASSERT_EQ(Exec(client, {"REPLICAOF", "127.0.0.1", std::to_string((*other)->Port())}),
            Reply::Status("OK"));
  auto refused = Exec(client, {"SET", "b", "B"});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->Text().starts_with("READONLY")) << *refused;
  EXPECT_TRUE(WaitFor([&] { return !client.Available(); }, 1s));
  // With a back-off of 25, 50 and 100 ms, several attempts fall within these 300 ms; each one
  // reaches the server, and each must fail while it is a replica.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(client.Available()) << "a replica is not taken again";
  const std::string promote =
      "redis-cli -p " + std::to_string(server_->Port()) + " REPLICAOF NO ONE >/dev/null";
  // The client has no working connection to send this through, so redis-cli does it and has to be
  // on the PATH.
  ASSERT_EQ(std::system(promote.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return client.Available(); }, 3s));
  EXPECT_EQ(Exec(client, {"SET", "b", "B"}), Reply::Status("OK"));
}

}  // namespace
}  // namespace catalogue::redis

namespace catalogue::redis {
namespace {

// Commands sent together come back in order, from one connection: a WAIT
// behind a write on it counts that write's replicas.
TEST_F(ClientTest, ExecAllSendsCommandsBackToBackAndAnswersInOrder) {
  StartServer();
  auto replica = TestServer::Start({"--replicaof", "127.0.0.1", std::to_string(server_->Port())});
  ASSERT_TRUE(replica) << replica.error();
  Client& client = ConnectAndWait(server_->URL());
  ASSERT_TRUE(WaitFor(
      [&] {
        // No write comes before this WAIT, so its count tells whether the replica has finished
        // joining. Without this loop the WAIT behind the write below could run out before the
        // replica is ready and answer 0.
        auto r = Exec(client, {"WAIT", "1", "100"});
        return r && r->Kind() == Reply::Type::kInteger && r->Integer() == 1;
      },
      10s));
  auto all = loop_.Run([&] {
    return client.ExecAll({FormatCommand({"SET", "k", "v"}), FormatCommand({"WAIT", "1", "1000"}),
                           FormatCommand({"GET", "k"}), FormatCommand({"NOSUCHCOMMAND"})});
  });
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0], Reply::Status("OK"));
  EXPECT_EQ((*all)[1], Reply::Integer(1));
  EXPECT_EQ((*all)[2], Reply::String("v"));
  // The refused command fills its own place in the list and does not turn the whole result into a
  // failure.
  EXPECT_TRUE((*all)[3].IsError());

  (*replica)->Kill();
  auto lost = loop_.Run([&] {
    return client.ExecAll({FormatCommand({"SET", "k", "w"}), FormatCommand({"WAIT", "1", "200"})});
  });
  ASSERT_TRUE(lost) << lost.error();
  // With the replica gone WAIT gives up after its 200 ms and answers 0. That is an ordinary reply,
  // well within the call deadline of 2 s.
  EXPECT_EQ((*lost)[1], Reply::Integer(0)) << "no replica has the write";

  server_->Kill();
  auto failed = loop_.Run([&] {
    return client.ExecAll({FormatCommand({"GET", "k"}), FormatCommand({"GET", "k"})});
  });
  // The exact error is left open: it depends on whether the client has already noticed the closed
  // connection when the commands are queued.
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace catalogue::redis

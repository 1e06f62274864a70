/*
 * Checks a Pool against a real redis-server that is killed and restarted, against a port where
 * nothing listens, and with calls from inside and outside its loops. The handler's reports are
 * collected in a Changes, whose snapshot shows that several clients failing or recovering together
 * make one report. Each test declares its loops and its Changes before the pool, so that they
 * outlive the pool that uses them.
 */
#include "pkg/redis/pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/redis/errors.h"
#include "pkg/redis/loop_testing.h"
#include "pkg/redis/redis_server_testing.h"

namespace catalogue::redis {
namespace {

using namespace std::chrono_literals;

// Loops for a pool, and the contexts it is made from.
struct Loops {
  // contexts[i] belongs to loops[i]; the pointers stay valid while the vector grows because each
  // loop is allocated on its own.
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<TestLoop>());
      contexts.push_back(&loops.back()->Context());
    }
  }
  std::vector<std::unique_ptr<TestLoop>> loops;
  std::vector<boost::asio::io_context*> contexts;
};

TEST(PoolTest, ReportsEachChangeOfTheWholePoolOnce) {
  auto started = TestServer::Start();
  ASSERT_TRUE(started) << started.error();
  TestServer& server = **started;
  Changes changes;
  Loops loops(3);
  Pool pool(loops.contexts, *ParseURL(server.URL()), {}, changes.Handler());
  pool.Start();
  // The first report: all three clients have connected.
  ASSERT_TRUE(changes.WaitCount(1, 3s));
  EXPECT_TRUE(pool.Available());

  server.Kill();
  ASSERT_TRUE(WaitFor([&] { return !pool.Available(); }, 2s));
  // All three lose their connection, but only the first loss changes the pool's state; the pause
  // gives any surplus report time to arrive.
  std::this_thread::sleep_for(300ms);  // every client fails and retries meanwhile
  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(WaitFor([&] { return pool.Available(); }, 2s));
  ASSERT_TRUE(changes.WaitCount(3, 1s));
  // WaitCount may return as soon as the third report is in; a fourth, wrong one gets time to show
  // before the exact count is checked.
  std::this_thread::sleep_for(100ms);
  const auto got = changes.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].available);
  EXPECT_FALSE(got[1].available);
  // The reason is that of the first loss; the failed reconnects that follow must not replace it or
  // add a report.
  EXPECT_EQ(got[1].reason, "connection closed by the server");
  EXPECT_TRUE(got[2].available);
  pool.Close();
}

TEST(PoolTest, ReportsTheStoreUnavailableAtStartWhenNothingListens) {
  // The port was bound and closed again, so a connect to it is refused.
  const int port = FreeTestPort();
  Changes changes;
  Loops loops(2);
  Pool pool(loops.contexts, *ParseURL("redis://127.0.0.1:" + std::to_string(port)), {},
            changes.Handler());
  pool.Start();
  ASSERT_TRUE(changes.WaitCount(1, 3s));
  // Time for the second client to fail and for both to retry, none of which may be reported again.
  std::this_thread::sleep_for(200ms);
  const auto got = changes.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].available);
  EXPECT_NE(got[0].reason.find("Connection refused"), std::string::npos) << got[0].reason;
  EXPECT_FALSE(pool.Available());
  pool.Close();
}

TEST(PoolTest, CallsFromTheLoopsAndFromElsewhereAllWork) {
  auto started = TestServer::Start();
  ASSERT_TRUE(started) << started.error();
  Loops loops(2);
  Pool pool(loops.contexts, *ParseURL((*started)->URL()));
  pool.Start();
  ASSERT_TRUE(WaitFor([&] { return pool.Available(); }, 3s));
  TestLoop elsewhere;
  // The third loop is not one of the pool's, so its call is handed to a client by turn.
  for (TestLoop* loop : {loops.loops[0].get(), loops.loops[1].get(), &elsewhere}) {
    auto got = loop->Run([&] { return pool.Exec({"CLIENT", "ID"}); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Kind(), Reply::Type::kInteger);
  }
  // Each loop's calls go to its own connection.
  auto first = loops.loops[0]->Run([&] { return pool.Exec({"CLIENT", "ID"}); });
  // CLIENT ID gives the number of the connection it arrives on, so equal answers mean the same
  // connection and different ones mean two clients.
  auto again = loops.loops[0]->Run([&] { return pool.Exec({"CLIENT", "ID"}); });
  auto second = loops.loops[1]->Run([&] { return pool.Exec({"CLIENT", "ID"}); });
  EXPECT_EQ(first, again);
  EXPECT_NE(first, second);
  pool.Close();
  // Only the pool is closed; the loop still runs, so the call is really made and must fail with
  // ErrClosed instead of hanging.
  auto closed = loops.loops[0]->Run([&] { return pool.Exec({"PING"}); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ErrClosed);
}

}  // namespace
}  // namespace catalogue::redis

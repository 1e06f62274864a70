/*
 * Runs 264 coroutines at once against a real redis-server through one Pool: 64 on each of its four
 * loops and 8 on a loop outside it. Each worker sends ECHO, INCR and a script in turn, counts the
 * replies that are not what it asked for, and hands the count back through a future. The test sums
 * those counts, then compares the server's own counter and sorted set with the number of rounds
 * made, so a lost or repeated call shows even when its reply looked right.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pkg/redis/loop_testing.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/redis_server_testing.h"
#include "pkg/redis/script.h"

namespace catalogue::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kThreads = 4;
constexpr int kCoroutines = 64;  // per thread
constexpr int kCalls = 50;       // per coroutine

// The shared {t} is a hash tag: it puts both keys in one slot, as Redis Cluster requires of the
// keys of one script.
constexpr std::string_view kRecords = "{t}:records", kIds = "{t}:ids";

// Files ARGV[2] under ARGV[1] in the hash KEYS[1] and adds ARGV[1] to the
// sorted set KEYS[2], in one step; 1 when the id was new.
constexpr std::string_view kInsertScript = R"lua(
if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 0 then
  return 0
end
redis.call('ZADD', KEYS[2], 0, ARGV[1])
return 1
)lua";

// The 16-hex-digit id of n.
std::string Id(int n) {
  // 16 digits and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016x", n);
  return text;
}

// Each coroutine checks that every reply is its own and counts failures.
asio::awaitable<int> Worker(Pool& pool, Script& insert, int thread, int coroutine) {
  // Failures are counted, not asserted, because gtest's ASSERT macros use a plain return, which a
  // coroutine cannot contain.
  int wrong = 0;
  const std::string me = std::to_string(thread) + "/" + std::to_string(coroutine);
  for (int i = 0; i < kCalls; ++i) {
    const std::string text = me + "/" + std::to_string(i);
    auto echo = co_await pool.Exec("ECHO", text);
    if (!echo || *echo != Reply::String(text)) ++wrong;
    // All workers raise the same counter, so the value seen here depends on timing; only its kind
    // is checked, and the test checks the total at the end.
    auto count = co_await pool.Exec("INCR", "count");
    if (!count || count->Kind() != Reply::Type::kInteger) ++wrong;
    // Unique to each round, so the script must answer 1: thread 1, coroutine 2, round 3 gives (1 *
    // 64 + 2) * 50 + 3 = 3303.
    const std::string id = Id((thread * kCoroutines + coroutine) * kCalls + i);
    // These are views of id and text, which live in the coroutine's frame until the call below has
    // finished.
    const std::vector<std::string_view> keys = {kRecords, kIds}, args = {id, text};
    auto stored = co_await insert.Run(pool, keys, args);
    if (!stored || *stored != Reply::Integer(1)) ++wrong;
  }
  co_return wrong;
}

TEST(PoolConcurrencyTest, ManyCoroutinesOnSeveralThreadsShareThePool) {
  auto started = TestServer::Start();
  ASSERT_TRUE(started) << started.error();
  std::vector<std::unique_ptr<TestLoop>> loops;
  std::vector<asio::io_context*> contexts;
  for (int i = 0; i < kThreads; ++i) {
    loops.push_back(std::make_unique<TestLoop>());
    contexts.push_back(&loops.back()->Context());
  }
  // Atomic because the handler runs on the clients' threads; declared before the pool so that it
  // outlives it.
  std::atomic<int> reports{0};
  Pool pool(contexts, *ParseURL((*started)->URL()), {},
            [&](bool, const std::string&) { reports.fetch_add(1); });
  pool.Start();
  ASSERT_TRUE(WaitFor([&] { return pool.Available(); }, 3s));
  Script insert{std::string(kInsertScript)};

  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kCoroutines; ++c) {
      workers.push_back(asio::co_spawn(*contexts[t], Worker(pool, insert, t, c), asio::use_future));
    }
  }
  // Callers from a thread outside the pool too.
  TestLoop outside;
  // Thread number kThreads gives these workers ids from 12800 up, just past the last id, 12799, of
  // the workers above.
  for (int c = 0; c < 8; ++c) {
    workers.push_back(
        asio::co_spawn(outside.Context(), Worker(pool, insert, kThreads, c), asio::use_future));
  }
  int wrong = 0;
  // get() waits for the worker, so none still uses pool or insert when they are destroyed.
  for (auto& worker : workers) wrong += worker.get();
  EXPECT_EQ(wrong, 0);
  // (4 * 64 + 8) * 50 = 13200; each round raises the counter once and files one new id, so both
  // totals must equal it.
  const int total = static_cast<int>(workers.size()) * kCalls;
  auto count = loops[0]->Run([&] { return pool.Exec({"GET", "count"}); });
  EXPECT_EQ(count, Reply::String(std::to_string(total)));
  auto ids = loops[1]->Run([&] { return pool.Exec({"ZCARD", kIds}); });
  EXPECT_EQ(ids, Reply::Integer(total));
  // The one report is the first connect; another would mean that a connection was lost under load.
  EXPECT_EQ(reports.load(), 1);
  pool.Close();
}

}  // namespace
}  // namespace catalogue::redis

#include "internal/http/worker_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <set>
#include <thread>

#include "internal/http/server_testing.h"
#include "tests/e2e/harness.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// The thread that runs each context, asked on the context.
std::set<std::thread::id> Threads(const WorkerPool& pool) {
  std::set<std::thread::id> ids;
  for (boost::asio::io_context* ioc : pool.Contexts()) {
    ids.insert(boost::asio::post(*ioc, boost::asio::use_future([] {
                 return std::this_thread::get_id();
               })).get());
  }
  return ids;
}

TEST(WorkerPoolTest, EachContextRunsOnAThreadOfItsOwn) {
  auto pool = NewWorkerPool(3);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->Size(), 3u);
  const std::set<std::thread::id> ids = Threads(**pool);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
  auto one = NewWorkerPool(0);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->Size(), static_cast<std::size_t>(AffinityCPUs()));
}

TEST(WorkerPoolTest, ServerServesOnAPoolItWasGivenAndLeavesItRunning) {
  auto made = NewWorkerPool(2);
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<WorkerPool> pool = std::move(*made);
  std::set<std::thread::id> handlers;
  std::mutex mu;
  {
    testing::RunningServer s(
        [&](Request&) -> boost::asio::awaitable<Response> {
          {
            std::lock_guard lock(mu);
            handlers.insert(std::this_thread::get_id());
          }
          Response res;
          res.status = 204;
          co_return res;
        },
        {}, pool);
    for (int i = 0; i < 4; ++i) {
      auto r = e2e::Request(s.Port(), "GET", "/");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 204);
    }
  }
  const std::set<std::thread::id> ids = Threads(*pool);
  EXPECT_EQ(ids.size(), 2u) << "the pool still runs after the server is gone";
  for (const auto& id : handlers) EXPECT_TRUE(ids.contains(id)) << "handlers ran on the pool";
  EXPECT_EQ(handlers.size(), 2u) << "connections were spread over both threads";
}

}  // namespace
}  // namespace http

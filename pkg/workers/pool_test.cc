/*
 * Checks that each context of a pool has its own thread, and that the default size follows the
 * calling thread's CPU mask.
 */
#include "pkg/workers/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <set>
#include <thread>

namespace catalogue::workers {
namespace {

// The thread that runs each context, asked on the context.
std::set<std::thread::id> Threads(const Pool& pool) {
  std::set<std::thread::id> ids;
  for (boost::asio::io_context* ioc : pool.Contexts()) {
    // get() blocks until the context has run the handler; two contexts sharing a thread would
    // yield one id, leaving the set smaller than Size().
    ids.insert(boost::asio::post(*ioc, boost::asio::use_future([] {
                 return std::this_thread::get_id();
               })).get());
  }
  return ids;
}

TEST(PoolTest, EachContextRunsOnAThreadOfItsOwn) {
  auto pool = NewPool(3);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->Size(), 3u);
  const std::set<std::thread::id> ids = Threads(**pool);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
  auto one = NewPool(0);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->Size(), static_cast<std::size_t>(AffinityCPUs()));
}

TEST(PoolTest, SizeFollowsTheAffinityMask) {
  int seen = 0;
  // Affinity is per thread, so narrowing it on a separate thread leaves the test's own thread its
  // CPUs.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // Keeps the first CPU already allowed: from a mask of 2-5 only CPU 2 remains, a count of 1.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    seen = AffinityCPUs();
    auto pool = NewPool(0);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ((*pool)->Size(), 1u);
  });
  t.join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace catalogue::workers

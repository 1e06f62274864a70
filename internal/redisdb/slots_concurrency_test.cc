/*
 * Runs coroutines on event loops against one shared Slots and checks the bound on holders, that
 * all get served, and first-come order. One test spreads them over several loops to make Acquire
 * and Release race; the other keeps to a single loop, where the order of asking is fixed. The
 * coroutines use the test's locals by reference, so each test waits on every future before it
 * reads the results.
 */
#include "internal/redisdb/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <vector>

#include "pkg/redis/loop_testing.h"

namespace catalogue::redisdb {
namespace {

namespace asio = boost::asio;

// Coroutines on several threads take slots, hold each across a few
// suspensions and hand it back: never more holders than slots, every one
// served, none left held.
TEST(SlotsConcurrencyTest, NeverMoreHoldersThanSlotsAndEveryWaiterIsServed) {
  constexpr int kHolderThreads = 4;
  constexpr int kHoldersPerThread = 16;  // per thread
  constexpr int kRounds = 50;            // per coroutine
  for (std::size_t count : {1u, 3u}) {
    SCOPED_TRACE(count);
    Slots slots(count);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> served{0};
    auto holder = [&]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        Slots::Slot slot = co_await slots.Acquire();
        // fetch_add returns the count before this holder, so of two at once the second gets 2.
        const int now = holders.fetch_add(1) + 1;
        // A failed exchange reloads seen, so the loop stops once most is at least now.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Suspending with the slot held lets other coroutines reach Acquire, find none free and
        // queue.
        for (int i = 0; i < 3; ++i) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        // Counted down while slot is still held: after its release a waiter could be counted
        // first, and most would exceed count.
        holders.fetch_sub(1);
        served.fetch_add(1);
      }
    };
    std::vector<std::unique_ptr<redis::TestLoop>> loops;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kHolderThreads; ++t) {
      loops.push_back(std::make_unique<redis::TestLoop>());
      for (int c = 0; c < kHoldersPerThread; ++c) {
        done.push_back(asio::co_spawn(loops.back()->Context(), holder(), asio::use_future));
      }
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(served.load(), kHolderThreads * kHoldersPerThread * kRounds);
    EXPECT_LE(most.load(), static_cast<int>(count));
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(slots.Held(), 0u);
  }
}

// On one thread, waiters are served in the order they asked.
TEST(SlotsConcurrencyTest, WaitersAreServedInTheOrderTheyAsked) {
  redis::TestLoop loop;
  Slots slots(1);
  std::vector<int> order;
  auto taker = [&](int n) -> asio::awaitable<void> {
    Slots::Slot slot = co_await slots.Acquire();
    order.push_back(n);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  std::vector<std::future<void>> done;
  for (int n = 0; n < 8; ++n)
    done.push_back(asio::co_spawn(loop.Context(), taker(n), asio::use_future));
  for (auto& d : done) d.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(slots.Held(), 0u);
}

}  // namespace
}  // namespace catalogue::redisdb

/*
 * Checks how leases share one count of held bytes: growth within a bound, growth past it by a lone
 * lease, and the return of bytes, also under eight threads. Reserve names a total and takes only
 * what the lease lacks; Release and the destructor give it all back. Held() is therefore the sum
 * of the live leases, which the tests compare after each change.
 */
#include "internal/http/body_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace catalogue::http {
namespace {

TEST(BodyMemoryTest, LeasesGrowWithinTheBoundOrAlone) {
  BodyMemory memory(100);
  BodyMemory::Lease a(&memory);
  BodyMemory::Lease b(&memory);
  // The steps build on each other and must run in this order. With a at 60, b's 50 would make 110
  // and is refused, leaving b at 0; its 40 then fills the bound exactly, so a cannot get even the
  // one byte from 60 to 61.
  const struct {
    const char* step;
    BodyMemory::Lease* lease;
    std::uint64_t total;
    bool grows;
    std::uint64_t held;  // by both after the step
  } steps[] = {
      {"a takes 60", &a, 60, true, 60},
      {"b cannot take 50 beside it", &b, 50, false, 60},
      {"b takes 40, which fits", &b, 40, true, 100},
      {"a asks for no more than it holds", &a, 10, true, 100},
      {"a cannot grow by 1", &a, 61, false, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    EXPECT_EQ(s.lease->Reserve(s.total), s.grows);
    EXPECT_EQ(memory.Held(), s.held);
  }
  a.Release();
  EXPECT_EQ(memory.Held(), 40u);
  // Alone, a lease grows past the bound.
  EXPECT_TRUE(b.Reserve(250));
  EXPECT_EQ(memory.Held(), 250u);
  BodyMemory::Lease c(&memory);
  // c holds nothing while b holds 250, so c is not alone and the bound applies.
  EXPECT_FALSE(c.Reserve(1));
  b.Release();
  EXPECT_TRUE(c.Reserve(100));
  EXPECT_EQ(c.Bytes(), 100u);
}

TEST(BodyMemoryTest, NoBoundAndNoMemoryLetEveryLeaseGrow) {
  BodyMemory unbounded(0);
  BodyMemory::Lease a(&unbounded), b(&unbounded);
  EXPECT_TRUE(a.Reserve(1u << 30));
  EXPECT_TRUE(b.Reserve(1u << 30));
  EXPECT_EQ(unbounded.Held(), 2u << 30);
  BodyMemory::Lease free(nullptr);
  EXPECT_TRUE(free.Reserve(5));
  EXPECT_EQ(free.Bytes(), 5u);
}

TEST(BodyMemoryTest, ALeaseGivesItsBytesBackWhenItEnds) {
  BodyMemory memory(1000);
  {
    BodyMemory::Lease a(&memory);
    // More than the bound of 1000, granted because the lease is alone. Giving it back leaves
    // nothing held and reaches kTrimAfter exactly, so the destructor also goes through the trim.
    ASSERT_TRUE(a.Reserve(BodyMemory::kTrimAfter));
    EXPECT_EQ(memory.Held(), BodyMemory::kTrimAfter);
  }
  EXPECT_EQ(memory.Held(), 0u);
}

TEST(BodyMemoryConcurrencyTest, HeldBytesStayWithinTheBound) {
  constexpr std::uint64_t kLimit = 1000;
  BodyMemory memory(kLimit);
  std::atomic<int> over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 20000; ++i) {
        // Made anew in each round, so its destructor returns the first part even when the second
        // Reserve is refused and the round is cut short.
        BodyMemory::Lease lease(&memory);
        // Each lease at most half the bound: alone it never passes it.
        const std::uint64_t first = 1 + random() % (kLimit / 4);
        // first is at most 250, so a lease ends at 500 or less; the second call asks for only
        // first more bytes.
        if (!lease.Reserve(first) || !lease.Reserve(first * 2)) continue;
        if (memory.Held() > kLimit) over.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(memory.Held(), 0u);
}

}  // namespace
}  // namespace catalogue::http

#include <gtest/gtest.h>

#include <boost/stacktrace/stacktrace.hpp>

#include <cstdint>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/stacktrace/symbolizer.h"

namespace catalogue::stacktrace {
namespace {

// Threads that start together resolve the frames of one stack (and addresses
// beside them) through a cache smaller than that set, so lookups hit, miss and
// evict at once, from the first, cold lookup on. Every answer must equal what
// one thread alone resolves afterwards.
TEST(SymbolizerConcurrencyTest, ThreadsResolvingTheSameFramesGetTheSameAnswers) {
  std::vector<const void*> addresses;
  for (const boost::stacktrace::frame& f : boost::stacktrace::stacktrace()) {
    addresses.push_back(f.address());
    addresses.push_back(static_cast<const char*>(f.address()) + 1);
  }
  constexpr int kThreads = 16;
  constexpr int kRounds = 50;
  Symbolizer shared(addresses.size() / 2);
  std::vector<std::vector<Frame>> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the set from a different place.
        for (std::size_t i = 0; i < addresses.size(); ++i) {
          const void* address = addresses[(i + static_cast<std::size_t>(t)) % addresses.size()];
          Frame frame = shared.Resolve(address);
          if (round == kRounds - 1) seen[t].push_back(std::move(frame));
        }
        // And the whole set at once, as a failure report asks.
        std::vector<Frame> all = shared.Resolve(addresses);
        if (round == kRounds - 1) seen[t].insert(seen[t].end(), all.begin(), all.end());
      }
    });
  }
  threads.clear();
  EXPECT_LE(shared.CachedFrames(), addresses.size() / 2);

  Symbolizer alone(addresses.size());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), 2 * addresses.size());
    for (const Frame& frame : seen[t]) {
      SCOPED_TRACE(DisplayName(frame));
      EXPECT_EQ(frame, alone.Resolve(frame.address));
    }
  }
}

}  // namespace
}  // namespace catalogue::stacktrace

/*
 * Drives Throttle with hand-made time points instead of the real clock, so a verdict depends only
 * on the times a test passes in. The table tests fix which texts share a key and what a sequence
 * of events of one cause gives, step by step. The flooding tests add up what Admit reports as
 * written or suppressed, then what Drain still holds, and compare the sum with the number of
 * events sent.
 */
#include "pkg/logging/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace catalogue::logging {
namespace {

using namespace std::chrono_literals;

// With a burst of 3 and a refill of 100 ms an event passes while the arrival time is at most 200
// ms ahead. Three events at 0 move it to 100, 200 and 300 ms, so a fourth at 0 is refused.
constexpr Throttle::Options kSmall{.burst = 3, .refill = 100ms, .summary_interval = 1s};

Throttle::Clock::time_point At(std::chrono::milliseconds t) {
  return Throttle::Clock::time_point{} + t;
}

TEST(CauseKeyTest, TextsThatDifferOnlyInTheirNumbersAreOneCause) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // A run of digits counts as one token whatever its length, but its presence still matters. Both
  // addresses have five runs between the same punctuation and match, while "a1b" and "ab", or "0"
  // and empty text, differ.
  const Case cases[] = {
      {"json: invalid JSON at byte 17: x", "json: invalid JSON at byte 20341: x", true},
      {"connect 127.0.0.1:6379: refused", "connect 10.0.0.12:7000: refused", true},
      {"record already exists", "record already exists", true},
      {"record already exists", "record already exist", false},
      {"store unavailable: timeout", "store unavailable: refused", false},
      {"a1b", "ab", false},
      {"", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(CauseKey(c.a) == CauseKey(c.b), c.same);
    // Admit requires a cause other than 0, because 0 marks a free bucket. The last case demands
    // this of the empty text too.
    EXPECT_NE(CauseKey(c.a), 0u);
  }
  EXPECT_NE(CauseKey("boom", 1), CauseKey("boom", 2)) << "the seed separates sites";
  EXPECT_EQ(CauseKey("boom", 7), CauseKey("boom", 7));
}

TEST(ThrottleTest, SuppressedSummaryText) {
  EXPECT_EQ(SuppressedSummary(12, "failure reports"),
            "12 more failure reports like the last one suppressed");
}

// Events of one cause at the given times and what each must give.
TEST(ThrottleTest, OneCauseOverTime) {
  // The suppressed count is the summary due with this event, and it includes the event itself when
  // that one is refused.
  struct Step {
    int ms;
    bool write;
    std::uint64_t suppressed;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Refills traced: after the burst the arrival time is 300 ms. At 50 it is 250 ahead, so refused;
  // at 100 it is 200 ahead, so passed, and it moves to 400; at 101 it is 299 ahead, so refused. In
  // the interval case the refusals at 10, 20 and 30 wait until 1000, a full second after the
  // summary at 0, and come out as 3 with an event that itself passes.
  const Case cases[] = {
      {"a burst passes whole", {{0, true, 0}, {0, true, 0}, {0, true, 0}}},
      {"beyond the burst: refused, the first refusal summarised at once",
       {{0, true, 0}, {0, true, 0}, {0, true, 0}, {0, false, 1}, {1, false, 0}, {2, false, 0}}},
      {"one more passes per refill",
       {{0, true, 0},
        {0, true, 0},
        {0, true, 0},
        {50, false, 1},
        {100, true, 0},
        {101, false, 0},
        {200, true, 0}}},
      {"refusals are summarised once per interval, with the next event after it",
       {{0, true, 0},
        {0, true, 0},
        {0, true, 0},
        {0, false, 1},
        {10, false, 0},
        {20, false, 0},
        {30, false, 0},
        {1000, true, 3}}},
      {"a full bucket again after burst refills",
       {{0, true, 0}, {0, true, 0}, {0, true, 0}, {300, true, 0}, {300, true, 0}, {300, true, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new throttle for each case, since the cases reuse one cause and begin again at time 0.
    Throttle t(kSmall);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      Throttle::Verdict v = t.Admit(CauseKey("boom"), "lines", At(std::chrono::milliseconds(s.ms)));
      EXPECT_EQ(v.write, s.write);
      EXPECT_EQ(v.suppressed, s.suppressed);
    }
  }
}

TEST(ThrottleTest, CausesHaveBucketsOfTheirOwn) {
  Throttle t(kSmall);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.Admit(CauseKey("a"), "lines", At(0ms)).write);
  EXPECT_FALSE(t.Admit(CauseKey("a"), "lines", At(0ms)).write);
  // The first cause is exhausted by now, so a full burst here shows that the second does not draw
  // on the same bucket.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.Admit(CauseKey("b"), "lines", At(0ms)).write);
  EXPECT_FALSE(t.Admit(CauseKey("b"), "lines", At(0ms)).write);
}

TEST(ThrottleTest, DrainHandsOutWhatIsPendingOnce) {
  Throttle t(kSmall);
  for (int i = 0; i < 10; ++i) (void)t.Admit(CauseKey("a"), "failure reports", At(0ms));
  for (int i = 0; i < 5; ++i) (void)t.Admit(CauseKey("b"), "request failed lines", At(0ms));
  // a: 3 written, 1 summarised at once, 6 pending; b: 3, 1, 1.
  std::map<std::string, std::uint64_t> drained;
  t.Drain([&](const char* noun, std::uint64_t n) { drained[noun] += n; });
  EXPECT_EQ(drained, (std::map<std::string, std::uint64_t>{{"failure reports", 6},
                                                           {"request failed lines", 1}}));
  // Drain swaps each count for 0, so a second call must not reach the callback. If it did, the map
  // would gain an entry even for a count of 0.
  drained.clear();
  t.Drain([&](const char* noun, std::uint64_t n) { drained[noun] += n; });
  EXPECT_TRUE(drained.empty());
}

// Far more causes than buckets: each event is still written or counted, and
// a cause met again later, once the others are idle, gets a bucket of its own.
TEST(ThrottleTest, ManyCausesStayBoundedAndCounted) {
  Throttle t(kSmall);
  std::uint64_t written = 0;
  std::uint64_t summarised = 0;
  constexpr int kCauses = 1000;
  constexpr int kEach = 5;
  // One event per cause in each round, so a cause returns only after 999 others have competed for
  // the buckets.
  for (int round = 0; round < kEach; ++round) {
    for (int c = 0; c < kCauses; ++c) {
      // Names are told apart by letters alone, e.g. 27 gives "cause bx", because numbered names
      // would fold into a single key.
      Throttle::Verdict v = t.Admit(
          CauseKey("cause " + std::string(1, char('a' + c % 26)) + std::string(c / 26, 'x')),
          "lines", At(0ms));
      written += v.write;
      summarised += v.suppressed;
    }
  }
  // Besides completing the count, this clears what is pending, and a bucket must have nothing
  // pending before it counts as idle for the late cause below.
  t.Drain([&](const char*, std::uint64_t n) { summarised += n; });
  EXPECT_EQ(written + summarised, std::uint64_t{kCauses} * kEach);
  // At most a burst per bucket passed at that one instant.
  EXPECT_LE(written, std::uint64_t{64} * kSmall.burst);
  EXPECT_GE(written, std::uint64_t{kSmall.burst});

  // Long after, every bucket is idle: a cause gets a full burst again.
  for (int i = 0; i < kSmall.burst; ++i) {
    EXPECT_TRUE(t.Admit(CauseKey("a late cause"), "lines", At(60s)).write);
  }
  EXPECT_FALSE(t.Admit(CauseKey("a late cause"), "lines", At(60s)).write);
}

// Threads flooding one cause at one instant: exactly a burst passes and
// every other event is counted once.
TEST(ThrottleConcurrencyTest, OneCauseFromManyThreads) {
  // The hour-long refill and interval keep time out of the result: no extra event passes, and
  // after a cause's first summary its refusals stay pending until Drain.
  Throttle t({.burst = 20, .refill = 1h, .summary_interval = 1h});
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> summarised{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        // Half the threads on a second cause, so buckets are found side by side.
        Throttle::Verdict v = t.Admit(CauseKey(i % 2 == 0 ? "even" : "odd"), "lines", At(5s));
        written += v.write;
        summarised += v.suppressed;
      }
    });
  }
  // Joining first means no Admit is still running when Drain collects, so the totals are final.
  for (std::thread& th : threads) th.join();
  t.Drain([&](const char*, std::uint64_t n) { summarised += n; });
  // Two causes with a burst of 20 each; the other 15,960 of the 16,000 events must be in the
  // summaries.
  EXPECT_EQ(written.load(), 40u);
  EXPECT_EQ(written.load() + summarised.load(), std::uint64_t{kThreads} * kEach);
}

}  // namespace
}  // namespace catalogue::logging

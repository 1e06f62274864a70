// The feed's ring of events and its watchers: ids, what After gives from
// each position, a gap, and wake-ups on real io_contexts across threads.
#include "internal/feed/feed.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/feed/frame.h"

namespace catalogue::feed {
namespace {

namespace asio = boost::asio;
using Kind = produce::Change::Kind;
using Clock = std::chrono::steady_clock;

// Publishes n changes in n separate calls, one change each, so ids advance one at a time and
// watchers can be woken between any two of them. Numbering goes on from Last(): with Last() at 2,
// n = 4 gives ids 3 to 6.
void PublishN(Feed& feed, int n) {
  for (int i = 0; i < n; ++i) {
    std::string key = std::to_string(i);  // (g++ 12 -O3 warns falsely at "k" + text)
    const produce::Change change{Kind::kCreated, key, "{}"};
    feed.Publish(std::span(&change, 1));
  }
}

// For positions the feed can go on from only: when After refuses, the calling test is marked
// failed but runs on with the ids of whatever is in events.
std::vector<std::uint64_t> IdsAfter(const Feed& feed, std::uint64_t after, std::size_t most) {
  std::vector<EventPtr> events;
  EXPECT_TRUE(feed.After(after, most, events));
  std::vector<std::uint64_t> ids;
  for (const EventPtr& e : events) ids.push_back(e->id);
  return ids;
}

TEST(FeedTest, EventsAreNumberedFromOneAndKeptUpToTheCapacity) {
  // Room for four events, so the six published in this test push out 1 and 2.
  Feed feed(4);
  std::vector<EventPtr> events;
  EXPECT_EQ(feed.Last(), 0u);
  EXPECT_TRUE(feed.After(0, 10, events)) << "an empty feed continues from 0";
  EXPECT_TRUE(events.empty());
  const produce::Change batch[] = {{Kind::kCreated, "a", "{\"code\":\"A\"}"},
                                   {Kind::kCreated, "b", "{\"code\":\"B\"}"}};
  // One call with two changes gives two events, numbered in the order of the batch.
  feed.Publish(batch);
  EXPECT_EQ(feed.Last(), 2u);
  // Fatal on failure, since events[0] and events[1] are read below.
  ASSERT_TRUE(feed.After(0, 10, events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->frame, Frame(1, batch[0]));
  EXPECT_EQ(events[1]->frame, Frame(2, batch[1]));

  PublishN(feed, 4);  // ids 3 to 6; 3 to 6 are kept
  EXPECT_EQ(feed.Last(), 6u);
  // The oldest event kept is 3, so 2 is the lowest position that can go on. Position 6 succeeds
  // with no events (caught up), which differs from the refusal of 7.
  const struct {
    std::uint64_t after;
    std::size_t most;
    std::optional<std::vector<std::uint64_t>> ids;  // none: cannot go on from there
  } kCases[] = {
      {2, 10, std::vector<std::uint64_t>{3, 4, 5, 6}},
      {2, 2, std::vector<std::uint64_t>{3, 4}},
      {5, 10, std::vector<std::uint64_t>{6}},
      {6, 10, std::vector<std::uint64_t>{}},
      {1, 10, std::nullopt},  // event 2 is no longer kept
      {0, 10, std::nullopt},
      {7, 10, std::nullopt},  // never given out
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.after);
    std::vector<EventPtr> got;
    // The refused positions stop here: IdsAfter itself expects After to succeed and would fail the
    // test for them.
    ASSERT_EQ(feed.After(c.after, c.most, got), c.ids.has_value());
    if (c.ids) {
      EXPECT_EQ(IdsAfter(feed, c.after, c.most), *c.ids);
    }
  }
}

TEST(FeedTest, EventsWithTheCataloguesIdsForgetWhatCameBeforeAGap) {
  // Eight places hold all three events, so the refusal at 11 below comes from the gap and not from
  // the capacity.
  Feed feed(8);
  const produce::Change change{Kind::kUpdated, "a", "{}"};
  // The caller gives the id here. Starting at 10 makes 9 a position to go on from, though nothing
  // was published as 9.
  feed.PublishAt(10, change);
  feed.PublishAt(11, change);
  EXPECT_EQ(feed.Last(), 11u);
  EXPECT_EQ(IdsAfter(feed, 9, 10), (std::vector<std::uint64_t>{10, 11}));
  feed.PublishAt(15, change);  // 12 to 14 never arrived
  std::vector<EventPtr> events;
  EXPECT_FALSE(feed.After(11, 10, events)) << "a watcher at 11 would miss 12 to 14";
  EXPECT_EQ(IdsAfter(feed, 14, 10), (std::vector<std::uint64_t>{15}));
  EXPECT_EQ(IdsAfter(feed, 15, 10), (std::vector<std::uint64_t>{}));
}

// A watcher waiting on each of several threads' io_contexts: every one is
// woken by an event published from another thread, and by nothing else
// before its deadline.
TEST(FeedConcurrencyTest, APublishWakesTheWatchersOfEveryThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  // Publishing does not wait for the watchers, so one may make its first read after all 200 events
  // are out. After succeeds from 0 then only if the default feed keeps at least this many.
  constexpr int kEvents = 200;
  std::vector<std::unique_ptr<asio::io_context>> contexts;  // outlive the feed
  Feed feed;
  std::atomic<int> waiting = 0;
  std::atomic<int> caughtUp = 0;
  for (int t = 0; t < kThreads; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>());
    for (int w = 0; w < kPerThread; ++w) {
      // Nothing runs yet: the coroutine is queued until its context's run() below. The executor is
      // captured now because contexts.back() would name a later context by the time the body runs.
      asio::co_spawn(
          *contexts.back(),
          [&feed, &waiting, &caughtUp,
           ex = contexts.back()->get_executor()]() -> asio::awaitable<void> {
            Feed::Watcher watcher(feed, ex);
            std::uint64_t cursor = 0;
            bool counted = false;
            std::vector<EventPtr> events;
            // Read first and wait only when nothing is there: one wake-up may stand for several
            // events, and a read gives at most 16. An event published between the empty read and
            // the wait must still end that wait, or the last one could be missed until the
            // deadline.
            while (cursor < kEvents) {
              events.clear();
              EXPECT_TRUE(feed.After(cursor, 16, events));
              if (!events.empty()) {
                EXPECT_EQ(events.front()->id, cursor + 1) << "no event skipped";
                cursor = events.back()->id;
                continue;
              }
              // Counts each watcher once, at its first empty read, so the total stops at 100
              // however often it waits again.
              if (!counted) {
                counted = true;
                waiting.fetch_add(1);
              }
              // The deadline is only a guard against a lost wake-up; reaching it fails the check
              // below.
              const auto woken = co_await watcher.Wait(Clock::now() + std::chrono::seconds(20));
              EXPECT_EQ(woken, Feed::Watcher::Woken::kEvent);
            }
            caughtUp.fetch_add(1);
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  // run() returns when its context has no work left, so joining these threads waits for the 25
  // watchers of each.
  for (auto& io : contexts) threads.emplace_back([&io] { io->run(); });
  while (waiting.load() < kThreads * kPerThread) std::this_thread::yield();
  std::thread publisher([&feed] { PublishN(feed, kEvents); });
  publisher.join();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(caughtUp.load(), kThreads * kPerThread);
}

TEST(FeedTest, AWaitWithoutAnEventEndsAtItsDeadline) {
  asio::io_context io;  // outlives the feed
  Feed feed;
  // Empty until the wait returns, so a wait that never ended would not pass for one that met its
  // deadline.
  std::optional<Feed::Watcher::Woken> woken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Feed::Watcher watcher(feed, io.get_executor());
        woken = co_await watcher.Wait(Clock::now() + std::chrono::milliseconds(20));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(woken, Feed::Watcher::Woken::kDeadline);
}

}  // namespace
}  // namespace catalogue::feed

#include "cmd/api/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace api {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, HoldsOneValueAndDropsTheRest) {
  Wakeup wakeup;
  Queue<std::string> q(wakeup);
  EXPECT_EQ(q.TryTake(), std::nullopt);
  EXPECT_TRUE(q.TryPut("first"));
  EXPECT_FALSE(q.TryPut("second"));
  EXPECT_EQ(q.TryTake(), "first");
  EXPECT_EQ(q.TryTake(), std::nullopt);
  EXPECT_TRUE(q.TryPut("third"));
  EXPECT_EQ(q.TryTake(), "third");
}

TEST(QueueTest, WaitEitherTakesFromWhicheverHoldsAValue) {
  Wakeup wakeup;
  Queue<std::string> errors(wakeup);
  Queue<int> signals(wakeup);

  signals.TryPut(15);
  auto got = WaitEither(errors, signals);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), 15);

  errors.TryPut("closed");
  got = WaitEither(errors, signals);
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), "closed");

  // Both full: one value is taken, the other stays.
  errors.TryPut("e");
  signals.TryPut(2);
  got = WaitEither(errors, signals);
  EXPECT_EQ(got.index() == 0 ? signals.TryTake() : std::optional<int>(), 2);
}

TEST(QueueConcurrencyTest, WaiterWakesWhenAnotherThreadPuts) {
  Wakeup wakeup;
  Queue<std::string> errors(wakeup);
  Queue<int> signals(wakeup);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(errors.TryPut("listen failed"));
  });
  auto got = WaitEither(errors, signals);
  producer.join();
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), "listen failed");
}

TEST(QueueConcurrencyTest, ExactlyOneOfManyProducersGetsIn) {
  Wakeup wakeup;
  Queue<int> q(wakeup);
  std::atomic<int> accepted = 0;
  std::vector<std::thread> producers;
  for (int i = 0; i < 8; ++i) {
    producers.emplace_back([&, i] {
      if (q.TryPut(i)) accepted.fetch_add(1);
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_TRUE(q.TryTake().has_value());
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

bool Pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// Waits until the notifier's thread has taken sig off the pending set.
bool Consumed(int sig) {
  for (int i = 0; i < 500 && Pending(sig); ++i) std::this_thread::sleep_for(2ms);
  return !Pending(sig);
}

TEST(SignalNotifierConcurrencyTest, DeliversSignalsIntoTheQueueAndDropsWhenFull) {
  Wakeup wakeup;
  Queue<std::string> errors(wakeup);
  Queue<int> signals(wakeup);
  {
    SignalNotifier notifier(signals);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    auto got = WaitEither(errors, signals);
    ASSERT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<1>(got), SIGTERM);

    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    got = WaitEither(errors, signals);
    ASSERT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<1>(got), SIGINT);

    // The queue is full after this one: the next two are dropped.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(Consumed(SIGTERM));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(Consumed(SIGINT));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(Consumed(SIGTERM));
  }
  EXPECT_EQ(signals.TryTake(), SIGTERM);
  EXPECT_EQ(signals.TryTake(), std::nullopt);
  // The signals stay blocked after the notifier stops: this one waits.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(Pending(SIGINT));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  int sig = 0;
  EXPECT_EQ(sigwait(&set, &sig), 0);
  EXPECT_EQ(sig, SIGINT);
}

}  // namespace
}  // namespace api

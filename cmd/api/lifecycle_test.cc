#include "cmd/api/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "pkg/errors/errors.h"

namespace catalogue::api {
namespace {

using namespace std::chrono_literals;

TEST(StopWaiterTest, ServerErrorHandedOverBeforeTheWaitEndsIt) {
  StopWaiter stops;
  const errors::Error closed("listen failed");
  stops.ServerStopped(closed);
  const StopWaiter::Stop first = stops.Wait();
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), closed);
}

// raise delivers to the calling thread before it returns, so the signal has
// come before the wait starts and is kept for it.
TEST(StopWaiterTest, SignalThatCameBeforeTheWaitEndsIt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    StopWaiter stops;
    ASSERT_EQ(::raise(sig), 0);
    const StopWaiter::Stop first = stops.Wait();
    ASSERT_EQ(first.index(), 1u);
    EXPECT_EQ(std::get<1>(first), sig);
  }
}

TEST(StopWaiterConcurrencyTest, WaiterWakesForAnotherThreadsStop) {
  const errors::Error closed("server closed");
  const struct {
    const char* name;
    std::function<void(StopWaiter&)> stop;
    StopWaiter::Stop want;
  } cases[] = {
      {"server error", [&](StopWaiter& s) { s.ServerStopped(closed); }, closed},
      {"SIGTERM to the process", [](StopWaiter&) { ::kill(::getpid(), SIGTERM); }, SIGTERM},
      {"SIGINT to the process", [](StopWaiter&) { ::kill(::getpid(), SIGINT); }, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopWaiter stops;
    std::thread other([&] {
      // Most likely while the waiter is already blocked; either way it wakes.
      std::this_thread::sleep_for(20ms);
      c.stop(stops);
    });
    const StopWaiter::Stop first = stops.Wait();
    other.join();
    EXPECT_EQ(first, c.want);
  }
}

// After the wait, further signals and a late server error change nothing
// while the waiter lives; once it is destroyed the signals end the process
// again.
// Each case runs in a child process of its own.
TEST(StopWaiterDeathTest, LaterSignalsChangeNothingWhileTheWaiterLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kSurvived = 7;
  const auto lateStops = [](bool keepWaiter) {
    std::optional<StopWaiter> stops(std::in_place);
    ::raise(SIGTERM);
    const StopWaiter::Stop first = stops->Wait();
    if (first != StopWaiter::Stop(SIGTERM)) std::_Exit(1);
    if (!keepWaiter) stops.reset();
    ::raise(SIGINT);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    if (stops) stops->ServerStopped(errors::Error("server closed"));
    std::_Exit(kSurvived);
  };
  EXPECT_EXIT(lateStops(true), ::testing::ExitedWithCode(kSurvived), "");
  EXPECT_EXIT(lateStops(false), ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace catalogue::api

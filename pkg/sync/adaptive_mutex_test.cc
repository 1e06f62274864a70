#include "pkg/sync/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace catalogue::sync {
namespace {

// Threads that take the lock in turn, by lock() and by try_lock(), change a
// plain counter and a pair that must stay equal: a lock that let two in at
// once loses increments or shows the pair apart (and ThreadSanitizer reports
// the race).
TEST(AdaptiveMutexConcurrencyTest, OneThreadAtATimeHoldsIt) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100000;
  AdaptiveMutex mutex;
  long counter = 0;
  long first = 0;
  long second = 0;
  int apart = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 1 && mutex.try_lock()) {
          std::lock_guard lock(mutex, std::adopt_lock);
          ++counter;
          ++first;
          apart += first != second + 1;
          ++second;
          continue;
        }
        std::lock_guard lock(mutex);
        ++counter;
        ++first;
        apart += first != second + 1;
        ++second;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(apart, 0);
}

TEST(AdaptiveMutexTest, TryLockFailsWhileHeld) {
  AdaptiveMutex mutex;
  mutex.lock();
  bool taken = true;
  std::thread([&] { taken = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken);
  mutex.unlock();
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace catalogue::sync

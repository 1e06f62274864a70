#include "pkg/sync/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace catalogue::sync {
namespace {

using std::chrono::steady_clock;

// Readers hold it together; a writer holds it alone.
TEST(SharedMutexTest, ReadersShareItAndAWriterHoldsItAlone) {
  SharedMutex mutex;
  mutex.lock_shared();
  bool shared = false;
  bool alone = true;
  std::thread([&] {
    shared = mutex.try_lock_shared();
    if (shared) mutex.unlock_shared();
    alone = mutex.try_lock();
    if (alone) mutex.unlock();
  }).join();
  mutex.unlock_shared();
  EXPECT_TRUE(shared) << "a second reader waited for the first";
  EXPECT_FALSE(alone) << "a writer got in beside a reader";

  mutex.lock();
  std::thread([&] { shared = mutex.try_lock_shared(); }).join();
  mutex.unlock();
  EXPECT_FALSE(shared) << "a reader got in beside a writer";
}

// A writer that waits keeps new readers out, so reads that overlap without
// end cannot starve it.
TEST(SharedMutexTest, AWaitingWriterGoesAheadOfNewReaders) {
  SharedMutex mutex;
  mutex.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    mutex.lock();
    wrote = true;
    mutex.unlock();
  });
  // Once the writer waits, a new reader is refused. Without the preference
  // the reader always gets in, and the loop ends at its deadline.
  bool refused = false;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!refused && steady_clock::now() < deadline) {
    if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a new reader went ahead of the waiting writer";
  EXPECT_FALSE(wrote) << "the writer got in while a reader held the lock";
  mutex.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
}

// Writers change a pair that must stay equal while readers check it: a
// reader that saw a writer's half-done change, or a lost increment, shows a
// lock that let them in together (and ThreadSanitizer reports the race).
TEST(SharedMutexConcurrencyTest, ReadersNeverSeeAWriteHalfDone) {
  constexpr int kWriters = 2;
  constexpr int kReaders = 3;
  constexpr int kRounds = 50000;
  SharedMutex mutex;
  long first = 0;
  long second = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mutex);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock lock(mutex);
        if (first != second) torn.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace catalogue::sync

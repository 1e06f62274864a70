// AdaptiveMutex: a mutex that spins for a moment before it sleeps. For
// locks held a microsecond or so by a few threads on their own CPUs (the
// memory store's lock, which every change takes): a thread that finds it
// held mostly gets it within the spin, and saves the futex sleep and
// wake-up, two system calls and a context switch, that a plain std::mutex
// costs then.
// Meets the standard Lockable requirements (std::lock_guard and friends);
// not recursive; thread-safe.
#pragma once

#include <pthread.h>

namespace catalogue::sync {

class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept = default;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  // glibc's adaptive kind: spins up to its tunable count (glibc.pthread.
  // mutex_spin_count) before it waits in the kernel.
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace catalogue::sync

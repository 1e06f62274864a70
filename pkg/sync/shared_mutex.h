// SharedMutex: a reader-writer lock whose waiting writer goes ahead of
// readers that come after it. Readers of a table (lookups, page walks)
// hold it together, so two server threads reading one table never wait
// for each other; a writer waits for the readers inside, and new readers
// wait behind it, so a steady stream of reads cannot keep a write out for
// ever (std::shared_mutex on glibc lets readers in ahead of a waiting
// writer). A thread must not take it again, shared or not, while it holds
// it: behind a waiting writer that would never return. Meets the standard
// Lockable and SharedLockable requirements (std::lock_guard,
// std::shared_lock); thread-safe.
#pragma once

#include <pthread.h>

namespace catalogue::sync {

class SharedMutex {
 public:
  SharedMutex() noexcept = default;
  ~SharedMutex() { pthread_rwlock_destroy(&lock_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() noexcept { pthread_rwlock_unlock(&lock_); }

  void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

}  // namespace catalogue::sync

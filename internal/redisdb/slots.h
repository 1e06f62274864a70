// Slots: a counting semaphore for coroutines on any threads, which bounds how
// many of them hold a slot at once. A coroutine that finds every slot taken
// waits, without blocking its thread, until one is handed back; waiters get
// slots in the order they asked.
//
// Thread safety: Acquire and the Release of a Slot may run on any threads at
// once. A waiter resumes on its own executor. Slots must outlive every Slot
// it handed out and every Acquire in progress.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

namespace catalogue::redisdb {

class Slots {
 public:
  // A held slot, handed back when the Slot is destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->Release();
    }

   private:
    friend class Slots;
    explicit Slot(Slots* owner) : owner_(owner) {}
    Slots* owner_;
  };

  // REQUIRES: count is at least 1.
  explicit Slots(std::size_t count);

  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A slot, at once when one is free, else once one is handed back.
  boost::asio::awaitable<Slot> Acquire();

  // How many slots are held now. For tests.
  std::size_t Held() const;

  // A coroutine waiting for a slot: where it resumes, and how.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> done;
  };

 private:
  void Release();

  const std::size_t count_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;        // guarded by mu_
  std::deque<Waiter> waiters_;  // guarded by mu_
};

}  // namespace catalogue::redisdb

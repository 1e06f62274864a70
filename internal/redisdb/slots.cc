#include "internal/redisdb/slots.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "pkg/check/check.h"

namespace catalogue::redisdb {

namespace asio = boost::asio;

namespace {

// Runs the waiter's completion later on its own executor, never inline.
void Resume(Slots::Waiter waiter) {
  asio::post(waiter.executor, [done = std::move(waiter.done)]() mutable { std::move(done)(); });
}

}  // namespace

Slots::Slots(std::size_t count) : count_(count) { CHECK(count >= 1, "slots of none"); }

asio::awaitable<Slots::Slot> Slots::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (held_ < count_ && waiters_.empty()) {
      ++held_;
      co_return Slot(this);
    }
  }
  // Queued under the lock taken again: a Release between the two hands its
  // slot to the front waiter, which may be this one.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &executor](asio::any_completion_handler<void()> done) {
        Waiter waiter{executor, std::move(done)};
        std::unique_lock lock(mu_);
        if (held_ < count_ && waiters_.empty()) {
          ++held_;
          lock.unlock();
          Resume(std::move(waiter));
          return;
        }
        waiters_.push_back(std::move(waiter));
      },
      asio::use_awaitable);
  co_return Slot(this);
}

void Slots::Release() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    --held_;
    return;
  }
  // The slot passes to the front waiter as it is: held_ stays.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  Resume(std::move(next));
}

std::size_t Slots::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace catalogue::redisdb

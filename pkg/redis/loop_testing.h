// Test helpers: TestLoop, an io_context run by a thread of its own, with a way
// for a test's main thread to run a coroutine on it and wait for the result;
// Changes, the availability reports of a client or pool; WaitFor, polling.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace catalogue::redis {

class TestLoop {
 public:
  TestLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~TestLoop() {
    work_.reset();
    thread_.join();
  }

  // Stops the loop with whatever is still waiting on it (a listener).
  void Stop() { context_.stop(); }

  boost::asio::io_context& Context() { return context_; }
  boost::asio::io_context::executor_type Executor() { return context_.get_executor(); }

  // Runs the coroutine that make() returns on the loop and waits for its value.
  template <class Make>
  auto Run(Make make) {
    return boost::asio::co_spawn(context_, make(), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits for d on the calling coroutine's executor.
inline boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Availability reports as a handler hears them, from any thread.
class Changes {
 public:
  struct Change {
    bool available;
    std::string reason;
  };

  // A handler for Client or Pool that records into this.
  auto Handler() {
    return [this](bool available, const std::string& reason) {
      std::lock_guard lock(mu_);
      changes_.push_back({available, reason});
      changed_.notify_all();
    };
  }

  std::vector<Change> Snapshot() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Waits until n reports came (false when timeout passes first).
  bool WaitCount(std::size_t n, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return changes_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Change> changes_;
};

// Polls done() every 5 ms until it holds or timeout passes; whether it held.
template <class Done>
bool WaitFor(Done done, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace catalogue::redis

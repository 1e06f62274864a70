// TestLoop: an io_context run by a thread of its own, and a way for a test's
// main thread to run a coroutine on it and wait for the result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>

namespace redis {

class TestLoop {
 public:
  TestLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~TestLoop() {
    work_.reset();
    thread_.join();
  }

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

}  // namespace redis

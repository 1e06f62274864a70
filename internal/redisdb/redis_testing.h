// For tests of the Redis store: a redis-server, threads running io_contexts
// and a started pool over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/redis/loop_testing.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/redis_server_testing.h"

namespace catalogue::redisdb::testing {

// `threads` loops with a pool connected to url over them.
class Loops {
 public:
  explicit Loops(const std::string& url, int threads = 1, redis::Options options = {}) {
    for (int i = 0; i < threads; ++i) {
      loops_.push_back(std::make_unique<redis::TestLoop>());
      contexts_.push_back(&loops_.back()->Context());
    }
    auto parsed = redis::ParseURL(url);
    EXPECT_TRUE(parsed) << parsed.error();
    pool_ = std::make_shared<redis::Pool>(contexts_, *parsed, options);
    pool_->Start();
  }

  ~Loops() { pool_->Close(); }

  bool WaitAvailable(std::chrono::steady_clock::duration timeout = std::chrono::seconds(3)) {
    return redis::WaitFor([&] { return pool_->Available(); }, timeout);
  }

  std::shared_ptr<redis::Pool> Pool() const { return pool_; }
  redis::TestLoop& Loop(std::size_t i = 0) { return *loops_[i]; }
  std::size_t Size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<redis::TestLoop>> loops_;
  std::vector<boost::asio::io_context*> contexts_;
  std::shared_ptr<redis::Pool> pool_;
};

}  // namespace catalogue::redisdb::testing

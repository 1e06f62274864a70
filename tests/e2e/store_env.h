// The stores the service can keep its catalogue in, for suites that run
// against each: the settings that choose one, with a redis-server of the
// suite's own for "redis".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/redis/redis_server_testing.h"
#include "tests/e2e/harness.h"

namespace e2e {

class StoreEnv {
 public:
  // Starts what the store needs; a failure fails the test.
  explicit StoreEnv(const std::string& store) : store_(store) {
    if (store == "memory") return;
    if (store != "redis") {
      ADD_FAILURE() << "unknown store " << store;
      return;
    }
    auto started = redis::TestServer::Start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    redis_ = std::move(*started);
  }

  // The server's settings for this store.
  std::map<std::string, std::string> Env() const {
    if (!redis_) return {};
    return {{"STOREURL", redis_->URL()}};
  }

  // The redis-server, or none for the in-memory store.
  redis::TestServer* Redis() const { return redis_.get(); }

 private:
  std::string store_;
  std::unique_ptr<redis::TestServer> redis_;
};

// Waits until the server answers GET /ready with 200: a store in Redis is
// connected in the background after the port opens. False after timeout.
inline bool WaitReady(const Server& s,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = Request(s.Port(), "GET", "/ready");
    if (r && r->status == 200) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Every store, as test parameters named after them.
inline auto AllStores() { return ::testing::Values(std::string("memory"), std::string("redis")); }

inline std::string StoreName(const ::testing::TestParamInfo<std::string>& store) {
  return store.param;
}

}  // namespace e2e

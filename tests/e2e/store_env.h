// The stores the service can keep its catalogue in, for suites that run
// against each: the settings that choose one. For "redis", one redis-server
// serves every test of the process, each test in a database of its own, so a
// test starts with an empty catalogue without a server of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "pkg/redis/redis_server_testing.h"
#include "tests/e2e/harness.h"

namespace e2e {

class StoreEnv {
 public:
  // Readies what the store needs; a failure fails the test.
  explicit StoreEnv(const std::string& store) {
    if (store == "memory") return;
    if (store != "redis") {
      ADD_FAILURE() << "unknown store " << store;
      return;
    }
    redis::TestServer* shared = Shared();
    if (shared == nullptr) {
      ADD_FAILURE() << "redis-server did not start";
      return;
    }
    static int databases = 0;
    if (databases == kDatabases) {
      ADD_FAILURE() << "more than " << kDatabases << " tests in one process";
      return;
    }
    url_ = shared->URL() + "/" + std::to_string(databases++);
  }

  // The server's settings for this store.
  std::map<std::string, std::string> Env() const {
    if (url_.empty()) return {};
    return {{"STOREURL", url_}};
  }

 private:
  static constexpr int kDatabases = 256;

  // The process's redis-server, started on first use and killed at exit;
  // null when it cannot start.
  static redis::TestServer* Shared() {
    static auto server = redis::TestServer::Start({"--databases", std::to_string(kDatabases)});
    return server ? server->get() : nullptr;
  }

  std::string url_;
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

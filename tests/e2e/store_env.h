// The stores the service can keep its catalogue in, for suites that run
// against each: the settings that choose one. For "redis", one redis-server
// serves every test of the process, each test in a database of its own, so a
// test starts with an empty catalogue without a server of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/redis_server_testing.h"
#include "tests/e2e/harness.h"

namespace catalogue::e2e {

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

  // Starts the service over this store with the settings env (the store's
  // own take the place of any of the same name) and waits until it is ready;
  // a failure fails the test, and gives null or a server that is not ready.
  std::unique_ptr<Server> StartServer(std::map<std::string, std::string> env = {}) const {
    for (const auto& [k, v] : Env()) env[k] = v;
    ServerOptions o;
    o.env = std::move(env);
    auto s = Server::Start(std::move(o));
    EXPECT_TRUE(s && WaitReady(*s)) << (s ? s->Stderr() : "no server");
    return s;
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

// Posts the items (each the JSON text of one) to the server as one list and
// checks that it answers 201.
inline void PostItems(const Server& s, const std::vector<std::string>& items) {
  std::string body = "[";
  for (const auto& item : items) body += (body.size() > 1 ? "," : "") + item;
  body += "]";
  auto r = Request(s.Port(), "POST", "/v1/produce", {}, body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
}

// Every store, as test parameters named after them.
inline auto AllStores() { return ::testing::Values(std::string("memory"), std::string("redis")); }

inline std::string StoreName(const ::testing::TestParamInfo<std::string>& store) {
  return store.param;
}

}  // namespace catalogue::e2e

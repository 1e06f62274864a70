// READFROM=local through the real binary: an instance answers reads from its
// copy of the catalogue in Redis, loaded at start, followed through the
// stream of changes, and reloaded when Redis loses what it held.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/redis_server_testing.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e::local_copy_test {
namespace {

using Clock = std::chrono::steady_clock;

// An item's text as posted; a GET answers it with a newline.
std::string Item(const std::string& code, int amount) {
  return fmt::format(R"({{"code":"{}","name":"Plum","price":{{"amount":{},"currency":"EUR"}}}})",
                     code, amount);
}
std::string Stored(const std::string& code, int amount) { return Item(code, amount) + "\n"; }

int Status(const std::optional<Response>& r) { return r ? r->status : 0; }

int Post(int port, const std::vector<std::string>& codes, int amount = 99) {
  std::string body = "[";
  for (const auto& code : codes) {
    if (body.size() > 1) body += ',';
    body += Item(code, amount);
  }
  return Status(Request(port, "POST", "/v1/produce", {}, body + "]"));
}

std::optional<Response> Get(int port, const std::string& code) {
  return Request(port, "GET", "/v1/produce/" + code);
}

std::unique_ptr<redis::TestServer> StartRedis() {
  auto started = redis::TestServer::Start();
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

// An instance over the Redis of url, reading from its copy when local.
std::unique_ptr<Server> StartService(const std::string& url, bool local) {
  ServerOptions o;
  o.env = {{"STOREURL", url}, {"READAPI", "true"}};
  if (local) o.env["READFROM"] = "local";
  auto s = Server::Start(std::move(o));
  EXPECT_TRUE(s && WaitReady(*s, std::chrono::seconds(10))) << (s ? s->Stderr() : "no server");
  return s;
}

// Polls until f() holds, at most timeout.
template <class F>
bool Within(std::chrono::milliseconds timeout, F f) {
  const auto deadline = Clock::now() + timeout;
  while (!f()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool RedisCli(int port, const std::string& args) {
  return std::system(fmt::format("redis-cli -p {} {} >/dev/null", port, args).c_str()) == 0;
}

// Items stored before the instance starts, more than one page of the load,
// are all there once it is ready; and reads are answered from the copy: with
// Redis stopped they still are.
TEST(LocalCopyTest, LoadsTheCatalogueAtStartAndServesItWhileRedisIsStopped) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto writer = StartService(redis->URL(), false);
  ASSERT_TRUE(writer);
  constexpr int kItems = 2500;
  for (int batch = 0; batch < kItems / 500; ++batch) {
    std::vector<std::string> codes;
    for (int i = 0; i < 500; ++i) codes.push_back(fmt::format("pre-{}", batch * 500 + i));
    ASSERT_EQ(Post(writer->Port(), codes), 201);
  }
  auto copy = StartService(redis->URL(), true);
  ASSERT_TRUE(copy);
  auto page = Request(copy->Port(), "GET", "/v1/produce?limit=1&sort=code");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Header("X-Total-Count").value_or(""), std::to_string(kItems));
  for (int i : {0, 999, 1000, 1001, 2499}) {
    SCOPED_TRACE(i);
    auto got = Get(copy->Port(), fmt::format("pre-{}", i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, Stored(fmt::format("pre-{}", i), 99));
  }
  redis->Pause();
  EXPECT_EQ(Status(Get(copy->Port(), "pre-7")), 200) << "read from the copy";
  EXPECT_EQ(Status(Get(writer->Port(), "pre-7")), 503) << "read from Redis";
  redis->Resume();
}

// The writing instance answers its own writes from its copy at once, with
// no wait: a post, a replacement and a deletion each read back right after.
TEST(LocalCopyTest, AnInstanceReadsItsOwnWritesAtOnce) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto copy = StartService(redis->URL(), true);
  ASSERT_TRUE(copy);
  const int port = copy->Port();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string code = fmt::format("own-{}", round);
    ASSERT_EQ(Post(port, {code}), 201);
    auto got = Get(port, code);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, Stored(code, 99));
    auto put = Request(port, "PUT", "/v1/produce/" + code, {}, Item(code, 150));
    ASSERT_EQ(Status(put), 200);
    ASSERT_TRUE(put->Header("ETag"));
    got = Get(port, code);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, Stored(code, 150));
    EXPECT_EQ(got->Header("ETag"), put->Header("ETag"));
    if (round % 2 == 0) {
      ASSERT_EQ(Status(Request(port, "DELETE", "/v1/produce/" + code)), 204);
      EXPECT_EQ(Status(Get(port, code)), 404);
    }
  }
}

// Writes through another instance reach the copy: a post, a change of
// price and a deletion each become what the copy answers within 2 s.
TEST(LocalCopyTest, WritesThroughAnotherInstanceReachTheCopy) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto copy = StartService(redis->URL(), true);
  auto other = StartService(redis->URL(), false);
  ASSERT_TRUE(copy && other);
  const int a = copy->Port();
  const int b = other->Port();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string code = fmt::format("far-{}", round);
    ASSERT_EQ(Post(b, {code}), 201);
    EXPECT_TRUE(Within(2s, [&] {
      return Get(a, code).value_or(Response{}).body == Stored(code, 99);
    })) << "created through B";
    ASSERT_EQ(Status(Request(b, "PUT", "/v1/produce/" + code, {}, Item(code, 7))), 200);
    EXPECT_TRUE(Within(2s, [&] {
      return Get(a, code).value_or(Response{}).body == Stored(code, 7);
    })) << "replaced through B";
    ASSERT_EQ(Status(Request(b, "DELETE", "/v1/produce/" + code)), 204);
    EXPECT_TRUE(Within(2s, [&] { return Status(Get(a, code)) == 404; })) << "deleted through B";
  }
}

// When Redis loses what it held (flushed, or restarted without a file), the
// copy loads again: the items gone are gone from it too, and later items
// come through.
TEST(LocalCopyTest, ACopyReloadsWhenRedisLosesItsCatalogue) {
  const struct {
    const char* name;
    bool restart;  // else FLUSHALL
  } kCases[] = {{"flushed", false}, {"restarted empty", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto redis = StartRedis();
    ASSERT_TRUE(redis);
    auto copy = StartService(redis->URL(), true);
    auto other = StartService(redis->URL(), false);
    ASSERT_TRUE(copy && other);
    const int port = copy->Port();
    // Through the other instance, so that the copy has them from the stream.
    ASSERT_EQ(Post(other->Port(), {"old-1", "old-2", "old-3"}), 201);
    ASSERT_TRUE(Within(2s, [&] { return Status(Get(port, "old-3")) == 200; }));
    if (c.restart) {
      ASSERT_TRUE(redis->Restart());
    } else {
      ASSERT_TRUE(RedisCli(redis->Port(), "FLUSHALL"));
    }
    EXPECT_TRUE(Within(5s, [&] { return Status(Get(port, "old-2")) == 404; })) << "old items";
    ASSERT_TRUE(WaitReady(*other));
    ASSERT_EQ(Post(other->Port(), {"new-1"}), 201);
    EXPECT_TRUE(Within(5s, [&] { return Status(Get(port, "new-1")) == 200; })) << "a new item";
    EXPECT_EQ(Status(Get(port, "old-1")), 404);
  }
}

// READFROM takes local or store, and local needs STOREURL: else start-up
// ends with status 1 and the settings' message.
TEST(LocalCopyTest, ReadFromIsRefusedAtStartWithoutAStoreOrWithAnotherValue) {
  const struct {
    std::map<std::string, std::string> env;
    std::string message;
  } kCases[] = {
      {{{"READFROM", "local"}},
       "load settings: READFROM (ReadFrom): 'local' keeps a copy of the catalogue in Redis, and "
       "STOREURL is empty"},
      {{{"READFROM", "memory"}, {"STOREURL", "redis://127.0.0.1:1"}},
       "load settings: READFROM (ReadFrom): must be local or store, not 'memory'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    ServerOptions o;
    o.env = c.env;
    o.wait_ready = false;
    auto refused = Server::Start(std::move(o));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->WaitExit(10s), 1);
    EXPECT_NE(refused->Stderr().find(c.message), std::string::npos) << refused->Stderr();
  }
}

}  // namespace
}  // namespace catalogue::e2e::local_copy_test

// The catalogue kept in Redis, through the real binary: several instances
// sharing one server, what survives a restart of both, and the answers while
// the store is paused, killed, or not Redis at all.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/redis_server_testing.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e::redis_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Items(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (const auto& code : codes) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"code":"{}","name":"Plum","price":{{"amount":99,"currency":"EUR"}}}})",
                       code);
  }
  return out + "]";
}

std::optional<Response> Post(int port, const std::vector<std::string>& codes) {
  return Request(port, "POST", "/v1/produce", {}, Items(codes));
}

int Status(const std::optional<Response>& r) { return r ? r->status : 0; }

std::unique_ptr<redis::TestServer> StartRedis(std::vector<std::string> options = {}) {
  auto started = redis::TestServer::Start(std::move(options));
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

std::unique_ptr<Server> StartService(const std::string& storeURL) {
  ServerOptions o;
  o.env = {{"STOREURL", storeURL}, {"READAPI", "true"}};
  return Server::Start(std::move(o));
}

// The service over redis, once ready; null, and the test failed, when it did
// not start or get ready.
std::unique_ptr<Server> StartReadyService(const redis::TestServer& redis) {
  auto service = StartService(redis.URL());
  if (service && !WaitReady(*service)) {
    ADD_FAILURE() << "the service did not get ready: " << service->Stderr();
    return nullptr;
  }
  EXPECT_TRUE(service);
  return service;
}

// The status of GET /ready from the service on port (0: no answer).
int ReadyStatus(int port) { return Status(Request(port, "GET", "/ready")); }

// Polls until f() holds; how long it took, or nothing after timeout.
template <class F>
std::optional<Clock::duration> Within(std::chrono::milliseconds timeout, F f) {
  const auto start = Clock::now();
  while (!f()) {
    if (Clock::now() - start > timeout) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return Clock::now() - start;
}

// Clients posting batches of new codes until stopped, remembering which
// codes were acknowledged with 201.
class Load {
 public:
  Load(int port, int clients, int batch = 5) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c, batch] {
        for (int n = 0; !stop_.load(); ++n) {
          std::vector<std::string> codes;
          for (int i = 0; i < batch; ++i) codes.push_back(fmt::format("c{}-{}-{}", c, n, i));
          const int status = Status(Post(port, codes));
          std::lock_guard lock(mu_);
          ++statuses_[status];
          if (status == 201) acked_.insert(acked_.end(), codes.begin(), codes.end());
        }
      });
    }
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<std::string> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  int Count(int status) {
    std::lock_guard lock(mu_);
    return statuses_[status];
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> acked_;
  std::map<int, int> statuses_;
  std::vector<std::thread> threads_;
};

// Every code is in the catalogue, read page by page.
void ExpectStored(int port, const std::vector<std::string>& codes) {
  std::set<std::string> stored;
  std::string target = "/v1/produce?limit=10000";
  for (;;) {
    auto page = Request(port, "GET", target);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    constexpr std::string_view kCode = "\"code\":\"";
    for (std::size_t at = 0; (at = page->body.find(kCode, at)) != std::string::npos;) {
      at += kCode.size();
      stored.insert(page->body.substr(at, page->body.find('"', at) - at));
    }
    auto link = page->Header("Link");
    if (!link) break;
    target = link->substr(1, link->find('>') - 1);
  }
  int missing = 0;
  for (const auto& code : codes) missing += stored.contains(code) ? 0 : 1;
  EXPECT_EQ(missing, 0) << "of " << codes.size() << " acknowledged items";
}

// The levelled logger's store lines, in order: never the same twice running.
void ExpectOneLinePerChange(const std::string& err) {
  std::vector<bool> states;
  for (std::size_t at = 0; (at = err.find("msg=\"store ", at)) != std::string::npos; ++at) {
    const std::string_view rest = std::string_view(err).substr(at + 11);
    if (rest.starts_with("available\"")) states.push_back(true);
    if (rest.starts_with("unavailable: ")) states.push_back(false);
  }
  ASSERT_FALSE(states.empty()) << err;
  for (std::size_t i = 1; i < states.size(); ++i) {
    EXPECT_NE(states[i], states[i - 1]) << "line " << i << " repeats a state:\n" << err;
  }
}

TEST(RedisStoreTest, TwoInstancesShareOneCatalogueAndStoreACodeOnce) {
  auto redis = StartRedis({"--requirepass", "s3cret-pw"});
  ASSERT_TRUE(redis);
  const std::string url = fmt::format("redis://:s3cret-pw@127.0.0.1:{}", redis->Port());
  auto a = StartService(url), b = StartService(url);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitReady(*a) && WaitReady(*b)) << a->Stderr() << b->Stderr();

  constexpr int kClients = 16;
  std::vector<int> statuses(kClients);
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      statuses[i] = Status(Post((i % 2 == 0 ? a : b)->Port(), {"SHARED"}));
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 500), kClients - 1);

  ASSERT_EQ(Status(Post(a->Port(), {"Quince"})), 201);
  EXPECT_EQ(Status(Post(b->Port(), {"QUINCE"})), 500) << "refused by the other instance";
  auto read = Request(b->Port(), "GET", "/v1/produce/quince");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_NE(read->body.find("\"code\":\"Quince\""), std::string::npos) << read->body;
  for (const Server* s : {a.get(), b.get()}) {
    EXPECT_TRUE(s->WaitForStderr("store: redis://:***@127.0.0.1", 1s)) << s->Stderr();
    EXPECT_EQ(s->Stderr().find("s3cret-pw"), std::string::npos) << s->Stderr();
  }
}

TEST(RedisStoreTest, AcknowledgedItemsSurviveARestartOfRedisAndTheService) {
  auto redis = StartRedis({"--appendonly", "yes", "--appendfsync", "always"});
  ASSERT_TRUE(redis);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  std::vector<std::string> acked;
  {
    Load load(service->Port(), 8);
    std::this_thread::sleep_for(700ms);
    // Both die under load, with requests in flight.
    redis->Kill();
    service->Signal(SIGKILL);
    load.Stop();
    acked = load.Acked();
  }
  ASSERT_GT(acked.size(), 100u);
  ASSERT_TRUE(redis->Restart());
  auto again = StartReadyService(*redis);
  ASSERT_TRUE(again);
  ExpectStored(again->Port(), acked);
}

TEST(RedisStoreTest, PausedOrKilledRedisAnswers503AndServiceRecoversWithin2s) {
  auto redis = StartRedis({"--appendonly", "yes", "--appendfsync", "always"});
  ASSERT_TRUE(redis);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  const int port = service->Port();
  auto probe = [&, n = 0]() mutable { return Status(Post(port, {fmt::format("probe-{}", n++)})); };
  Load load(port, 4);
  std::this_thread::sleep_for(300ms);
  ASSERT_GT(load.Count(201), 0);

  for (const char* fault : {"pause", "kill"}) {
    SCOPED_TRACE(fault);
    const bool pause = std::string_view(fault) == "pause";
    if (pause) {
      redis->Pause();
    } else {
      redis->Kill();
    }
    const auto start = Clock::now();
    EXPECT_EQ(probe(), 503);
    EXPECT_LT(Clock::now() - start, 3s) << "no answer waits past the call deadline";
    EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 503; }));
    EXPECT_EQ(Status(Request(port, "GET", "/health")), 200);
    std::this_thread::sleep_for(300ms);

    if (pause) {
      redis->Resume();
    } else {
      ASSERT_TRUE(redis->Restart());
    }
    auto posted = Within(2500ms, [&] { return probe() == 201; });
    EXPECT_TRUE(posted) << "posts succeed again within 2 s";
    EXPECT_TRUE(Within(2500ms, [&] { return ReadyStatus(port) == 200; }));
  }
  load.Stop();
  EXPECT_GT(load.Count(503), 0);
  ExpectStored(port, load.Acked());
  EXPECT_EQ(waitpid(service->Pid(), nullptr, WNOHANG), 0) << "the service still runs";
  ExpectOneLinePerChange(service->Stderr());
  EXPECT_TRUE(service->WaitForStderr("request failed: store unavailable: ", 1s));
}

// The codes "<prefix>-0" to "<prefix>-<n-1>".
std::vector<std::string> Codes(const std::string& prefix, int n) {
  std::vector<std::string> codes;
  codes.reserve(n);
  for (int i = 0; i < n; ++i) codes.push_back(fmt::format("{}-{}", prefix, i));
  return codes;
}

// The status of a POST of body, waiting up to a minute for the answer (a
// sanitizer build decodes 16 MB slowly).
int PostLong(int port, const std::string& body) {
  auto c = Connection::Open(port);
  if (!c) return 0;
  const std::string head = fmt::format(
      "POST /v1/produce HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", body.size());
  if (!c->Send(head) || !c->Send(body)) return 0;
  return Status(c->Read(60s));
}

// Bodies posted at once from threads of their own; the statuses in order.
std::vector<int> PostTogether(int port, const std::vector<std::string>& bodies) {
  std::vector<int> statuses(bodies.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      statuses[i] = PostLong(port, bodies[i]);
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  return statuses;
}

// Batches of 100,000 items (16 MB, under the body cap) sent together are
// legal requests: each is stored and answered 201, none spends the call
// deadline, and two identical ones give exactly one 201.
TEST(RedisStoreTest, LongBatchesSentTogetherAreEachStoredAndAnswered201) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  const int port = service->Port();
  constexpr int kItems = 100'000;
  std::vector<std::string> bodies;
  std::vector<std::string> all;
  for (int b = 0; b < 4; ++b) {
    const std::vector<std::string> codes = Codes(fmt::format("long{}", b), kItems);
    bodies.push_back(Items(codes));
    all.insert(all.end(), codes.begin(), codes.end());
  }
  EXPECT_EQ(PostTogether(port, bodies), std::vector<int>(4, 201)) << service->Stderr();
  EXPECT_EQ(ReadyStatus(port), 200);
  ExpectStored(port, all);
  EXPECT_EQ(PostLong(port, bodies[2]), 500);

  const std::string twin = Items(Codes("twin", kItems / 2));
  std::vector<int> twins = PostTogether(port, {twin, twin});
  std::sort(twins.begin(), twins.end());
  EXPECT_EQ(twins, (std::vector<int>{201, 500}));
}

// A batch whose script reached Redis but whose reply never came may have
// been stored: 503 says so, and reading back finds it.
TEST(RedisStoreTest, BatchSentToAStalledRedisAnswersOutcomeUnknown) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  const int port = service->Port();
  ASSERT_EQ(Status(Post(port, {"warm"})), 201) << "the script is cached in Redis";
  redis->Pause();
  auto lost = Post(port, {"Sent-Once"});
  redis->Resume();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 503);
  EXPECT_EQ(lost->body, "{\"message\":\"Service Unavailable\",\"outcome\":\"unknown\"}\n");
  EXPECT_TRUE(Within(3s, [&] {
    return Status(Request(port, "GET", "/v1/produce/sent-once")) == 200;
  })) << "the batch ran after all";
  EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 200; }));
  EXPECT_EQ(Status(Post(port, {"Sent-Once"})), 500);
}

TEST(RedisStoreTest, StoreCallInFlightAtShutdownEndsBeforeTheDeadline) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  redis->Pause();
  std::optional<Response> answer;
  std::thread client([&] { answer = Post(service->Port(), {"late"}); });
  std::this_thread::sleep_for(300ms);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->WaitExit(5s), 0) << service->Stderr();
  client.join();
  EXPECT_EQ(Status(answer), 503);
  redis->Resume();
}

// A peer on the store's port that is not Redis: it takes one connection at a
// time and writes reply for what it reads, once (then closes) or after each
// read until the client closes.
class FakePeer {
 public:
  enum class Answers { kOnce, kEveryRead };

  FakePeer(std::string reply, Answers answers) : reply_(std::move(reply)) {
    fd_ = ListenOnLoopback(port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this, answers] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buffer[4096];
        while (read(c, buffer, sizeof buffer) > 0) {
          (void)!write(c, reply_.data(), reply_.size());
          if (answers == Answers::kOnce) break;
        }
        close(c);
      }
    });
  }
  ~FakePeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  const std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RedisStoreTest, PeerAnsweringGarbageGives503AndNoCrash) {
  FakePeer peer("HTTP/1.1 400 Bad Request\r\n\r\n\x01\x02*x\r\n", FakePeer::Answers::kOnce);
  auto service = StartService(fmt::format("redis://127.0.0.1:{}", peer.Port()));
  ASSERT_TRUE(service);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Status(Post(service->Port(), {"x"})), 503);
    EXPECT_EQ(Status(Request(service->Port(), "GET", "/v1/produce/x")), 503);
  }
  EXPECT_EQ(Status(Request(service->Port(), "GET", "/ready")), 503);
  EXPECT_EQ(Status(Request(service->Port(), "GET", "/health")), 200);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->WaitExit(5s), 0) << service->Stderr();
  EXPECT_NE(service->Stderr().find("store unavailable: "), std::string::npos) << service->Stderr();
}

TEST(RedisStoreTest, PeerAnsweringPongToEverythingIsNotAStore) {
  FakePeer peer("+PONG\r\n", FakePeer::Answers::kEveryRead);
  auto service = StartService(fmt::format("redis://127.0.0.1:{}", peer.Port()));
  ASSERT_TRUE(service);
  const int port = service->Port();
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    EXPECT_EQ(ReadyStatus(port), 503);
    EXPECT_EQ(Status(Post(port, {"x"})), 503);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(service->WaitForStderr("not answered as Redis answers", 1s)) << service->Stderr();
}

// Runs redis-cli with args against the server on port; whether it succeeded.
bool RedisCli(int port, const std::string& args) {
  const std::string command = fmt::format("redis-cli -p {} {} >/dev/null", port, args);
  return std::system(command.c_str()) == 0;
}

// With no request coming, the instance still notices a stopped Redis (the
// health check) and says so on /ready, and again when it continues.
TEST(RedisStoreTest, IdleInstanceNoticesAStalledRedis) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  const int port = service->Port();
  redis->Pause();
  EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 503; }))
      << "a stall of an idle instance";
  redis->Resume();
  EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 200; }));
  EXPECT_EQ(Status(Post(port, {"after-stall"})), 201);
}

// The value of one sample line ("name value") of a scrape, when present.
std::optional<double> Sample(const std::string& text, const std::string& name) {
  for (std::size_t at = 0; (at = text.find(name + " ", at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + name.size() + 1));
  }
  return std::nullopt;
}

// A scrape never waits on the store: while Redis is stopped it answers at
// once with the last count and an age that grows, and once Redis is back
// the count is fresh again.
TEST(RedisStoreTest, ScrapeOfAStalledRedisAnswersAtOnceWithTheLastCountAndItsAge) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  const int metricsPort = FreePort();
  ServerOptions o;
  o.env = {{"STOREURL", redis->URL()}, {"METRICSPORT", std::to_string(metricsPort)}};
  auto service = Server::Start(std::move(o));
  ASSERT_TRUE(service && WaitReady(*service));
  ASSERT_EQ(Status(Post(service->Port(), {"m1", "m2", "m3"})), 201);
  struct Scraped {
    std::optional<double> stored, age;
    Clock::duration took;
  };
  auto scrape = [&] {
    const auto start = Clock::now();
    auto r = Request(metricsPort, "GET", "/metrics");
    Scraped out{std::nullopt, std::nullopt, Clock::now() - start};
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return out;
    out.stored = Sample(r->body, "produce_items_stored");
    out.age = Sample(r->body, "produce_items_stored_age_seconds");
    return out;
  };
  const Scraped fresh = scrape();
  EXPECT_EQ(fresh.stored, 3);
  ASSERT_TRUE(fresh.age);
  EXPECT_LT(*fresh.age, 1);

  redis->Pause();
  std::this_thread::sleep_for(1500ms);
  const Scraped stalled = scrape();
  std::this_thread::sleep_for(500ms);
  const Scraped later = scrape();
  redis->Resume();
  for (const Scraped& s : {stalled, later}) {
    EXPECT_LT(s.took, 1s) << "a scrape waited on the stopped store";
    EXPECT_EQ(s.stored, 3);
    ASSERT_TRUE(s.age);
    EXPECT_GE(*s.age, 1.4);
  }
  EXPECT_GT(*later.age, *stalled.age + 0.4);

  ASSERT_TRUE(WaitReady(*service));
  ASSERT_EQ(Status(Post(service->Port(), {"m4"})), 201);
  EXPECT_TRUE(Within(3s, [&] {
    const Scraped s = scrape();
    return s.stored == 4 && s.age && *s.age < 1;
  }));
}

// A Redis over maxmemory refuses every write: posts answer 503, reads go on,
// and /ready says the instance cannot serve writes until it can again.
TEST(RedisStoreTest, FullRedisRefusesWritesKeepsReadsAndReadySaysSo) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  const int port = service->Port();
  ASSERT_EQ(Status(Post(port, {"Kept"})), 201);

  ASSERT_TRUE(RedisCli(redis->Port(), "CONFIG SET maxmemory 1"));
  EXPECT_EQ(Status(Post(port, {"refused"})), 503);
  EXPECT_EQ(Status(Request(port, "GET", "/v1/produce/kept")), 200) << "reads go on";
  EXPECT_EQ(Status(Request(port, "GET", "/v1/produce?limit=5")), 200);
  EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 503; }));
  EXPECT_TRUE(service->WaitForStderr("store unavailable: writes refused: OOM", 1s))
      << service->Stderr();

  ASSERT_TRUE(RedisCli(redis->Port(), "CONFIG SET maxmemory 0"));
  EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 200; }));
  EXPECT_EQ(Status(Post(port, {"refused"})), 201);
}

// The primary demoted to a replica (as after a failover) answers writes
// READONLY: the instance drops the connection, stays unready while the
// server is a replica, and serves writes again once it is a primary.
TEST(RedisStoreTest, DemotedRedisIsLeftAndReadySaysSo) {
  auto redis = StartRedis();
  auto primary = StartRedis();
  ASSERT_TRUE(redis && primary);
  auto service = StartReadyService(*redis);
  ASSERT_TRUE(service);
  const int port = service->Port();
  ASSERT_EQ(Status(Post(port, {"before"})), 201);

  ASSERT_TRUE(RedisCli(redis->Port(), fmt::format("REPLICAOF 127.0.0.1 {}", primary->Port())));
  EXPECT_EQ(Status(Post(port, {"demoted"})), 503);
  EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 503; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadyStatus(port), 503) << "a replica is never taken for the store";

  ASSERT_TRUE(RedisCli(redis->Port(), "REPLICAOF NO ONE"));
  EXPECT_TRUE(Within(3s, [&] { return ReadyStatus(port) == 200; }));
  EXPECT_EQ(Status(Post(port, {"promoted"})), 201);
  EXPECT_TRUE(service->WaitForStderr("READONLY", 1s)) << service->Stderr();
}

TEST(RedisStoreTest, StartsWhileRedisIsNotThereYet) {
  const int port = redis::FreeTestPort();
  auto service = StartService(fmt::format("redis://127.0.0.1:{}", port));
  ASSERT_TRUE(service);
  EXPECT_EQ(Status(Request(service->Port(), "GET", "/ready")), 503);
  auto ready = Request(service->Port(), "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "");
  auto refused = Post(service->Port(), {"early"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"message\":\"Service Unavailable\"}\n");
  EXPECT_TRUE(service->WaitForStderr("level=error msg=\"request failed: store unavailable: ", 1s));
  EXPECT_TRUE(service->WaitForStderr("level=error msg=\"store unavailable: ", 1s));
}

TEST(RedisStoreTest, BadStoreURLEndsStartUpWithStatus1) {
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {"localhost:6379", "invalid redis URL: "},
      {"redis://:pw-secret@host:0", "invalid redis URL: "},
      {"unix://relative", "invalid redis URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ServerOptions o;
    o.env = {{"STOREURL", c.url}};
    o.wait_ready = false;
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->WaitExit(5s), 1);
    EXPECT_NE(s->Stderr().find("load settings: STOREURL (StoreURL): " + c.reason),
              std::string::npos)
        << s->Stderr();
    EXPECT_EQ(s->Stderr().find("pw-secret"), std::string::npos) << s->Stderr();
  }
}

}  // namespace
}  // namespace catalogue::e2e::redis_test

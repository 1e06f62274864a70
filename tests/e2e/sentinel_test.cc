// The catalogue in Redis behind Sentinel, through the real binary: a primary,
// two replicas and three sentinels (down-after-milliseconds 1000) on ports of
// the test's own. The service follows a failover without a restart, and with
// STOREREPLICAS=1 nothing it acknowledged is lost with the primary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/redis_server_testing.h"
#include "pkg/redis/sentinel_testing.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kName[] = "catalogue";
constexpr char kPassword[] = "sentinel-test-pw-4af1";

int Status(const std::optional<Response>& r) { return r ? r->status : 0; }

std::optional<Response> PostCode(int port, const std::string& code) {
  return Request(
      port, "POST", "/v1/produce", {},
      fmt::format(R"([{{"code":"{}","name":"Fig","price":{{"amount":120,"currency":"EUR"}}}}])",
                  code));
}

template <class F>
bool Within(std::chrono::milliseconds timeout, F f) {
  const auto deadline = Clock::now() + timeout;
  while (!f()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The value after "field\n" in redis-cli's raw output of a flat field/value
// array, or empty.
std::string Field(const std::string& raw, const std::string& field) {
  const std::string key = field + "\n";
  for (std::size_t at = 0; (at = raw.find(key, at)) != std::string::npos; at += key.size()) {
    if (at != 0 && raw[at - 1] != '\n') continue;
    const std::size_t from = at + key.size();
    return raw.substr(from, raw.find('\n', from) - from);
  }
  return {};
}

// redis-cli's raw answer of the password-protected server on port.
std::optional<std::string> Authed(int port, const std::string& args) {
  return redis::CliRaw(port, fmt::format("-a {} --no-auth-warning {}", kPassword, args));
}

// A primary, two replicas and three sentinels, all password-protected; the
// servers' index 0 is the first primary.
class Topology {
 public:
  static std::unique_ptr<Topology> Start() {
    auto t = std::make_unique<Topology>();
    // A replica moved to the new primary syncs at once, not after the
    // default 5 s of waiting for more replicas, so failovers end sooner.
    const std::vector<std::string> auth = {
        "--requirepass", kPassword, "--masterauth", kPassword, "--repl-diskless-sync-delay", "0"};
    auto primary = redis::TestServer::Start(auth);
    EXPECT_TRUE(primary) << primary.error();
    if (!primary) return nullptr;
    t->servers.push_back(std::move(*primary));
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> options = auth;
      options.insert(options.end(),
                     {"--replicaof", "127.0.0.1", std::to_string(t->servers[0]->Port())});
      auto replica = redis::TestServer::Start(options);
      EXPECT_TRUE(replica) << replica.error();
      if (!replica) return nullptr;
      t->servers.push_back(std::move(*replica));
    }
    // Replicas attached before the sentinels start are found at their first look.
    if (!Within(10s, [&] { return t->ReplicasAttached(t->servers[0]->Port()) == 2; })) {
      ADD_FAILURE() << "replicas did not attach";
      return nullptr;
    }
    for (int i = 0; i < 3; ++i) {
      auto sentinel = redis::TestSentinel::Start(t->servers[0]->Port(), kName, 2, kPassword);
      EXPECT_TRUE(sentinel) << sentinel.error();
      if (!sentinel) return nullptr;
      t->sentinels.push_back(std::move(*sentinel));
    }
    if (!Within(15s, [&] { return t->Settled(); })) {
      ADD_FAILURE() << "the sentinels did not find each other and the replicas";
      return nullptr;
    }
    return t;
  }

  // The service's URL: a port where no sentinel listens first, so that the
  // sentinels are asked in turn.
  std::string URL() const {
    std::string list = fmt::format("127.0.0.1:{}", redis::FreeTestPort());
    for (const auto& s : sentinels) list += fmt::format(",127.0.0.1:{}", s->Port());
    return fmt::format("redis+sentinel://:{}@{}/{}", kPassword, list, kName);
  }

  // The primary's port as the first live sentinel names it, or 0.
  int PrimaryPort() const {
    for (const auto& s : sentinels) {
      auto raw = redis::CliRaw(s->Port(), std::string("SENTINEL get-master-addr-by-name ") + kName);
      if (!raw) continue;
      const std::size_t newline = raw->find('\n');
      if (newline == std::string::npos) continue;
      return std::atoi(raw->c_str() + newline + 1);
    }
    return 0;
  }

  redis::TestServer* Server(int port) const {
    for (const auto& s : servers) {
      if (s->Port() == port) return s.get();
    }
    return nullptr;
  }

  // Replicas of the server on port whose link is up.
  int ReplicasAttached(int port) const {
    auto raw = Authed(port, "INFO replication");
    if (!raw) return 0;
    int n = 0;
    for (std::size_t at = 0; (at = raw->find("state=online", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Every live sentinel knows the primary, its two replicas and the others.
  bool Settled() const {
    for (const auto& s : sentinels) {
      auto raw = redis::CliRaw(s->Port(), std::string("SENTINEL master ") + kName);
      if (!raw || Field(*raw, "flags") != "master" || Field(*raw, "num-slaves") != "2" ||
          Field(*raw, "num-other-sentinels") != std::to_string(sentinels.size() - 1)) {
        return false;
      }
    }
    return true;
  }

  // The highest epoch any sentinel's log names in a "+new-epoch" line: 1
  // after one failover, more when another was tried.
  int HighestEpoch() const {
    constexpr std::string_view kNewEpoch = "+new-epoch ";
    int highest = 0;
    for (const auto& s : sentinels) {
      const std::string log = s->Log();
      for (std::size_t at = 0; (at = log.find(kNewEpoch, at)) != std::string::npos;) {
        at += kNewEpoch.size();
        highest = std::max(highest, std::atoi(log.c_str() + at));
      }
    }
    return highest;
  }

  std::vector<std::unique_ptr<redis::TestServer>> servers;
  std::vector<std::unique_ptr<redis::TestSentinel>> sentinels;
};

std::unique_ptr<Server> StartService(const Topology& t, int replicas) {
  ServerOptions o;
  o.env = {{"STOREURL", t.URL()}, {"READAPI", "true"}, {"STOREREPLICAS", std::to_string(replicas)}};
  return Server::Start(std::move(o));
}

// One post's answer and when it was sent and answered.
struct Post {
  std::string code;
  int status = 0;
  std::string body;  // of a 503, which says what was missing
  Clock::time_point sent;
  Clock::time_point answered;
};

// Clients posting one new item each at a time, a few milliseconds apart,
// until stopped: a bounded load.
class PostLoad {
 public:
  PostLoad(int port, int clients) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c] {
        for (int n = 0; !stop_.load(); ++n) {
          Post p{fmt::format("fo{}-{}", c, n), 0, {}, Clock::now(), {}};
          const std::optional<Response> r = PostCode(port, p.code);
          p.answered = Clock::now();
          p.status = Status(r);
          if (r && r->status == 503) p.body = r->body;
          {
            std::lock_guard lock(mu_);
            posts_.push_back(p);
          }
          std::this_thread::sleep_for(5ms);
        }
      });
    }
  }
  ~PostLoad() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<Post> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

  // Whether a post sent after since was answered 201.
  bool AcknowledgedSince(Clock::time_point since) {
    std::lock_guard lock(mu_);
    return std::any_of(posts_.begin(), posts_.end(),
                       [&](const Post& p) { return p.sent > since && p.status == 201; });
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Post> posts_;
  std::vector<std::thread> threads_;
};

// /ready polled every 10 ms until stopped: when each answer came.
class ReadyWatch {
 public:
  explicit ReadyWatch(int port)
      : thread_([this, port] {
          while (!stop_.load()) {
            const int status = Status(Request(port, "GET", "/ready"));
            {
              std::lock_guard lock(mu_);
              answers_.emplace_back(Clock::now(), status);
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~ReadyWatch() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The first 200 after a 503 answered after since.
  std::optional<Clock::time_point> ReadyAgain(Clock::time_point since) {
    std::lock_guard lock(mu_);
    bool down = false;
    for (const auto& [at, status] : answers_) {
      if (at > since && status == 503) down = true;
      if (down && status == 200) return at;
    }
    return std::nullopt;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, int>> answers_;
  std::thread thread_;
};

// Each code is readable on port (GET by code answers 200); the codes missing.
// A 404 is missing; any other answer but 200 (a 503 while the store is
// away) is asked again, for up to 20 s in all.
std::vector<std::string> Missing(int port, const std::vector<std::string>& codes) {
  std::vector<std::string> missing;
  const auto deadline = Clock::now() + 20s;
  for (const auto& code : codes) {
    int status = 0;
    while ((status = Status(Request(port, "GET", "/v1/produce/" + code))) != 200 && status != 404 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (status != 200) missing.push_back(code);
  }
  return missing;
}

// The primary killed under load: posts answer 503 only from the kill until
// the service reaches the new primary (the gap, printed), then 201 again
// without a restart; every post acknowledged with 201 is on the new primary.
TEST(SentinelFailoverTest, KilledPrimaryIsReplacedAndNoAcknowledgedItemIsLost) {
  auto topology = Topology::Start();
  ASSERT_TRUE(topology);
  auto service = StartService(*topology, 1);
  ASSERT_TRUE(service && WaitReady(*service, 10s)) << (service ? service->Stderr() : "");
  const int port = service->Port();
  const int oldPrimary = topology->PrimaryPort();
  ASSERT_EQ(oldPrimary, topology->servers[0]->Port());

  PostLoad load(port, 4);
  ReadyWatch ready(port);
  ASSERT_TRUE(Within(5s, [&] { return load.AcknowledgedSince(Clock::time_point()); }));
  std::this_thread::sleep_for(500ms);
  const auto killed = Clock::now();
  topology->servers[0]->Kill();
  ASSERT_TRUE(Within(30s, [&] { return load.AcknowledgedSince(killed); }))
      << "no post succeeded after the kill\n"
      << service->Stderr();
  // Load goes on past the failover, on the new primary.
  std::this_thread::sleep_for(1500ms);
  load.Stop();
  ready.Stop();
  // Ready again: the first 200 of /ready after a 503 of it after the kill.
  std::optional<Clock::time_point> readyAgain = ready.ReadyAgain(killed);
  ASSERT_TRUE(readyAgain) << "/ready never answered 503, then 200 again";

  const std::vector<Post> posts = load.Posts();
  std::optional<Clock::time_point> firstAfter;  // the first 201 sent after the kill
  for (const Post& p : posts) {
    if (p.status == 201 && p.sent > killed && (!firstAfter || p.answered < *firstAfter)) {
      firstAfter = p.answered;
    }
  }
  ASSERT_TRUE(firstAfter);
  std::map<int, int> statuses;
  std::vector<std::string> acked;
  int early = 0;  // 503s answered before the kill
  // 503s sent once the failover was over for the instance: all its
  // connections on the new primary (/ready 200) and a write acknowledged.
  const Clock::time_point over = std::max(*readyAgain, *firstAfter);
  int late = 0;
  std::string lateBodies;
  for (const Post& p : posts) {
    ++statuses[p.status];
    if (p.status == 201) acked.push_back(p.code);
    if (p.status != 503) continue;
    if (p.answered < killed) ++early;
    if (p.sent > over) {
      ++late;
      lateBodies += fmt::format(
          "  {} sent {} ms after the kill: {}\n", p.code,
          std::chrono::duration_cast<std::chrono::milliseconds>(p.sent - killed).count(), p.body);
    }
  }
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*firstAfter - killed);
  const auto toReady = std::chrono::duration_cast<std::chrono::milliseconds>(*readyAgain - killed);
  std::cout << "failover gap (kill -9 of the primary to the first 201 after it): " << gap.count()
            << " ms; to /ready 200 again: " << toReady.count() << " ms; answers:";
  for (const auto& [status, n] : statuses) std::cout << " " << status << "x" << n;
  std::cout << std::endl;
  RecordProperty("failover_gap_ms", static_cast<int>(gap.count()));

  EXPECT_EQ(statuses.size(), statuses.count(201) + statuses.count(503))
      << "every post is answered 201 or 503";
  EXPECT_GT(statuses[503], 0) << "the failover was noticed";
  EXPECT_EQ(early, 0) << "503 before the primary was killed";
  // With down-after-milliseconds 1000, a sentinel may take the new primary's
  // slow first answers on a loaded machine for death and try another
  // failover (epoch 2), which moves a replica away from the new primary
  // even when it is not carried through: its 503s are that failover's, not
  // late. Every sentinel logs each epoch it starts or votes in.
  const int epoch = topology->HighestEpoch();
  if (epoch == 1) {
    EXPECT_EQ(late, 0)
        << "503 after the service was ready on the new primary and acknowledged a write:\n"
        << lateBodies;
    if (late != 0) std::cerr << "sentinel log:\n" << topology->sentinels[0]->Log();
  } else {
    std::cout << "another failover was tried (epoch " << epoch << "); " << late
              << " posts answered 503 during it" << std::endl;
  }
  const int newPrimary = topology->PrimaryPort();
  EXPECT_NE(newPrimary, oldPrimary);
  EXPECT_TRUE(WaitReady(*service, 15s));
  EXPECT_EQ(waitpid(service->Pid(), nullptr, WNOHANG), 0) << "the service still runs";

  ASSERT_GT(acked.size(), 50u);
  const std::vector<std::string> missing = Missing(port, acked);
  // What the sentinels did, when anything went wrong.
  if (!missing.empty()) {
    for (const auto& sentinel : topology->sentinels)
      std::cerr << "sentinel log:\n" << sentinel->Log();
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << acked.size()
                               << " acknowledged items missing, the first " << missing.front();
  // The items are on the new primary itself, not in some cache.
  auto count = Authed(newPrimary, "HLEN {produce}:records");
  ASSERT_TRUE(count);
  // The first new primary took the writes after the kill, each with its WAIT.
  int waited = 0;
  for (const auto& server : topology->servers) {
    if (server->Port() == oldPrimary) continue;
    waited += Authed(server->Port(), "INFO commandstats").value_or("").find("cmdstat_wait") !=
              std::string::npos;
  }
  EXPECT_GT(waited, 0) << "writes were followed by WAIT";
  EXPECT_GE(std::atoll(count->c_str()), static_cast<long long>(acked.size()));
  EXPECT_EQ(service->Stderr().find(kPassword), std::string::npos) << "a password in the log";
  EXPECT_EQ(service->Stdout().find(kPassword), std::string::npos) << "a password in the log";
}

// A sentinel and a replica lost change nothing for writes (the other
// replica acknowledges them, the other sentinels answer); with no replica
// left, writes answer 503 although the primary stored them: read back.
TEST(SentinelFailoverTest, LostReplicaOrSentinelKeepsWritesAndNoReplicaAnswers503) {
  auto topology = Topology::Start();
  ASSERT_TRUE(topology);
  auto service = StartService(*topology, 1);
  ASSERT_TRUE(service && WaitReady(*service, 10s)) << (service ? service->Stderr() : "");
  const int port = service->Port();
  ASSERT_EQ(Status(PostCode(port, "before-0")), 201) << service->Stderr();

  topology->sentinels[0]->Kill();
  topology->servers[1]->Kill();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Status(PostCode(port, fmt::format("one-replica-{}", i))), 201) << service->Stderr();
  }
  // A new instance finds the primary through the sentinels still up.
  auto second = StartService(*topology, 1);
  ASSERT_TRUE(second && WaitReady(*second, 10s)) << (second ? second->Stderr() : "");
  EXPECT_EQ(Status(PostCode(second->Port(), "second-instance")), 201);

  topology->servers[2]->Kill();
  const auto sent = Clock::now();
  auto refused = PostCode(port, "no-replica");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"message\":\"Service Unavailable\",\"outcome\":\"unknown\"}\n");
  EXPECT_LT(Clock::now() - sent, 1500ms) << "the wait for replicas is bounded";
  EXPECT_EQ(Status(Request(port, "GET", "/v1/produce/no-replica")), 200)
      << "the change happened on the primary";
  EXPECT_TRUE(service->WaitForStderr("0 of 1 replicas acknowledged the write within 500 ms", 1s))
      << service->Stderr();
}

// SENTINEL FAILOVER moves the primary while the old one stays up: the
// service follows the +switch-master message (or the old primary's READONLY,
// whichever comes first) and writes reach the new primary; STOREREPLICAS=0
// sends no WAIT. Until then the old primary still takes writes, which its
// demotion loses (see the README), so this test posts only after the service
// has left it.
TEST(SentinelFailoverTest, ManualFailoverIsFollowedWithoutARestart) {
  auto topology = Topology::Start();
  ASSERT_TRUE(topology);
  auto service = StartService(*topology, 0);
  ASSERT_TRUE(service && WaitReady(*service, 10s)) << (service ? service->Stderr() : "");
  const int port = service->Port();
  const int oldPrimary = topology->PrimaryPort();
  ASSERT_EQ(Status(PostCode(port, "before-switch")), 201);

  ASSERT_TRUE(
      redis::Cli(topology->sentinels[0]->Port(), std::string("SENTINEL FAILOVER ") + kName));
  ASSERT_TRUE(Within(20s, [&] {
    const int now = topology->PrimaryPort();
    return now != 0 && now != oldPrimary;
  }));
  const int newPrimary = topology->PrimaryPort();
  // The old primary is left, on the switch message (published once the
  // replicas follow the new primary) or on its READONLY.
  EXPECT_TRUE(service->WaitForStderr("store unavailable: ", 15s)) << service->Stderr();
  EXPECT_TRUE(Within(5s, [&] { return Status(Request(port, "GET", "/ready")) == 200; }));
  EXPECT_EQ(Status(PostCode(port, "after-switch")), 201) << service->Stderr();
  auto stored = Authed(newPrimary, "HLEN {produce}:records");
  ASSERT_TRUE(stored);
  EXPECT_GE(std::atoi(stored->c_str()), 2);
  for (const auto& server : topology->servers) {
    auto stats = Authed(server->Port(), "INFO commandstats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->find("cmdstat_wait"), std::string::npos) << "a WAIT with STOREREPLICAS=0";
  }
  EXPECT_EQ(Status(Request(port, "GET", "/v1/produce/before-switch")), 200);
  EXPECT_EQ(Status(Request(port, "GET", "/v1/produce/after-switch")), 200);
}

}  // namespace
}  // namespace catalogue::e2e

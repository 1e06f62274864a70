// Connection floods through the real binary: ten thousand idle keep-alive
// connections held while probes keep being answered, accepting starved of
// descriptors, which the server reports, backs off from and recovers from,
// and floods of failing requests, whose log output stays bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_load.h"

namespace catalogue::e2e {
namespace {

constexpr int kIdleConnections = 10000;

const std::string kProbe = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";

// Probes GET /health on new connections from a thread of its own until
// stopped, counting answers and failures.
class Prober {
 public:
  explicit Prober(int port)
      : thread_([this, port] {
          while (!stop_.load()) {
            auto r = Request(port, "GET", "/health");
            ++(r && r->status == 200 ? answered_ : failed_);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Prober() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int Answered() const { return answered_.load(); }
  int Failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// A keep-alive connection that has had one answer and now waits.
std::unique_ptr<Connection> OpenIdle(int port) {
  auto c = Connection::Open(port);
  if (!c || !c->Send(kProbe)) return nullptr;
  auto r = c->Read(10s);
  if (!r || r->status != 200 || r->Header("Connection")) return nullptr;
  return c;
}

TEST(FloodTest, TenThousandIdleKeepAliveConnectionsWhileProbesAnswer) {
  // Each connection costs this process a descriptor too.
  if (RaiseOpenFileLimit(kIdleConnections + 256) < kIdleConnections + 256) {
    GTEST_SKIP() << "the hard limit on open files is below " << kIdleConnections + 256;
  }
  auto s = Server::Start();
  const auto rssBefore = RssKiB(s->Pid());
  ASSERT_TRUE(rssBefore);

  Prober prober(s->Port());
  std::vector<std::unique_ptr<Connection>> idle;
  idle.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = OpenIdle(s->Port());
    ASSERT_TRUE(c) << "connection " << i << " of " << kIdleConnections;
    idle.push_back(std::move(c));
  }
  // Held for a while; the probes go on.
  std::this_thread::sleep_for(1s);
  const int duringHold = prober.Answered();
  std::this_thread::sleep_for(1s);
  EXPECT_GT(prober.Answered(), duringHold) << "probes stopped being answered";

  // The held connections are all still usable.
  for (int i = 0; i < kIdleConnections; i += 97) {
    ASSERT_TRUE(idle[i]->Send(kProbe));
    auto r = idle[i]->Read();
    ASSERT_TRUE(r && r->status == 200) << "held connection " << i;
  }
  const auto rssHeld = RssKiB(s->Pid());
  ASSERT_TRUE(rssHeld);
  idle.clear();
  prober.Stop();
  EXPECT_EQ(prober.Failed(), 0);
  EXPECT_GT(prober.Answered(), 0);
  RecordProperty("connections_held", kIdleConnections);
  RecordProperty("probes_answered", prober.Answered());
  RecordProperty("rss_kib_before", static_cast<int>(*rssBefore));
  RecordProperty("rss_kib_held", static_cast<int>(*rssHeld));
  std::cout << "held " << kIdleConnections << " connections; " << prober.Answered()
            << " probes answered; server RSS " << *rssBefore << " KiB before, " << *rssHeld
            << " KiB while held\n";

  auto r = Request(s->Port(), "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(s->WaitExit(0ms)) << s->Stderr();
}

// The soft limit on open descriptors that leaves process pid room for
// exactly room more: descriptors take the lowest free numbers under it.
rlim_t LimitLeavingRoom(pid_t pid, int room) {
  std::set<int> open;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoi(e.path().filename().string()));
  }
  int n = 0;
  for (int free = 0;; ++n) {
    if (!open.contains(n) && ++free == room) break;
  }
  return static_cast<rlim_t>(n + 1);
}

int CountMatches(const std::string& text, const std::regex& re) {
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(FloodTest, AcceptOutOfDescriptorsBacksOffAndRecovers) {
  auto s = Server::Start();
  ASSERT_EQ(Request(s->Port(), "GET", "/health").value_or(Response{}).status, 200);

  // The probe connections are gone by now; then room for exactly two more
  // descriptors in the server.
  std::this_thread::sleep_for(200ms);
  constexpr int kRoom = 2;
  rlimit tight{};
  ASSERT_EQ(prlimit(s->Pid(), RLIMIT_NOFILE, nullptr, &tight), 0);
  tight.rlim_cur = LimitLeavingRoom(s->Pid(), kRoom);
  ASSERT_EQ(prlimit(s->Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < kRoom; ++i) {
    auto c = OpenIdle(s->Port());
    ASSERT_TRUE(c) << "connection " << i << " within the limit" << s->Stderr();
    held.push_back(std::move(c));
  }
  // The kernel completes this connection, but the server cannot take it.
  auto starved = Connection::Open(s->Port());
  ASSERT_TRUE(starved);
  ASSERT_TRUE(starved->Send(kProbe));
  EXPECT_FALSE(starved->Read(1500ms)) << "answered although out of descriptors";

  const std::regex AcceptError(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: too many open files; retrying in \d+ms\n)");
  const int reported = CountMatches(s->Stderr(), AcceptError);
  EXPECT_GE(reported, 1) << s->Stderr();
  // Backing off, not spinning: a handful of attempts in 1.5 s.
  EXPECT_LE(reported, 15) << s->Stderr();

  // Descriptors free again: the waiting connection is taken and answered.
  held.clear();
  auto r = starved->Read(5s);
  ASSERT_TRUE(r) << "the waiting connection was never served";
  EXPECT_EQ(r->status, 200);
  for (int i = 0; i < 3; ++i) {
    auto probe = Request(s->Port(), "GET", "/health");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
  }
  EXPECT_FALSE(s->WaitExit(0ms)) << s->Stderr();
}

int CountText(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sum of N over the summary lines "N more <noun> like the last one
// suppressed".
int SuppressedCount(const std::string& text, const std::string& noun) {
  const std::regex summary("msg=\"(\\d+) more " + noun + " like the last one suppressed\"\n");
  int n = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), summary);
       it != std::sregex_iterator(); ++it) {
    n += std::stoi((*it)[1].str());
  }
  return n;
}

// Sends the same request n times on one connection, each answer expected to
// have status; returns the seconds it took.
double SendRepeatedly(int port, const std::string& raw, int n, int status) {
  auto c = Connection::Open(port);
  EXPECT_TRUE(c);
  if (!c) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(c->Send(raw));
    auto r = c->Read(10s);
    EXPECT_TRUE(r && r->status == status) << "request " << i;
    if (!r) break;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Post(const std::string& body) {
  return "POST /v1/produce HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A flood of one failure: a burst of 20 is written in full, then one more
// per 200 ms at most; every other one is counted in a summary line, the
// pending count coming out with the next one after a pause.
TEST(FloodTest, FailureOutputOfOneCauseIsBoundedAndCounted) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string body;
    int status;
    std::string written;  // what marks one full line or report
    std::string noun;
  };
  const std::vector<Case> cases = {
      {"failure reports of a price without an amount",
       {},
       R"([{"code":"a","name":"n","price":{"amount":"x","currency":"USD"}}])",
       500,
       "\n panic: price: \"amount\" is missing or not a number\n \n -> ",
       "failure reports"},
      {"request failed lines of a store outage",
       // Nothing listens on a port that was just free: every call fails.
       {{"STOREURL", "redis://127.0.0.1:" + std::to_string(FreePort())}},
       R"([{"code":"a","name":"n","price":{"amount":1,"currency":"USD"}}])",
       503,
       "level=error msg=\"request failed: store unavailable: ",
       "request failed lines"},
  };
  constexpr int kFlood = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.env = c.env;
    auto s = Server::Start(o);
    const double seconds = SendRepeatedly(s->Port(), Post(c.body), kFlood, c.status);
    // After a pause, one more gets through and brings the pending count.
    std::this_thread::sleep_for(1200ms);
    SendRepeatedly(s->Port(), Post(c.body), 1, c.status);
    const std::string err = s->Stderr();
    const int written = CountText(err, c.written);
    const int counted = SuppressedCount(err, c.noun);
    EXPECT_GE(written, 20) << "a burst is written in full";
    EXPECT_LE(written, 20 + 1 + static_cast<int>(seconds * 5) + 1) << seconds << " s";
    EXPECT_EQ(written + counted, kFlood + 1) << err.substr(0, 4000);
    RecordProperty(c.noun + "_written", written);
    std::cout << c.name << ": " << kFlood + 1 << " failures in " << seconds << " s, " << written
              << " written in full, " << counted << " counted in summaries; " << err.size()
              << " bytes on standard error\n";
  }
}

}  // namespace
}  // namespace catalogue::e2e

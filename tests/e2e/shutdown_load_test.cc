// SIGTERM in the middle of a load run through the real binary: every request
// the server took in is answered, the other connections end without a
// partial answer, the process exits 0, and no acknowledged item goes missing
// while it lives.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_load.h"

namespace catalogue::e2e::shutdown_load_test {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = Client::Outcome::Kind;

constexpr int kClients = 12;
const std::string kServerError = "{\"message\":\"Internal Server Error\"}\n";
const std::string kBadRequest = "{\"message\":\"Bad Request\"}\n";
const std::string kProbe = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

// What the clients saw, merged.
struct Tally {
  int answered = 0;
  int answered_after_signal = 0;
  int unanswered = 0;              // connection ended before any answer bytes
  int broken = 0;                  // partial or missing answer on an open connection
  int duplicates = 0;              // 500 answers to re-posted codes
  int malformed = 0;               // 400 answers to malformed bodies
  std::vector<std::string> wrong;  // answers with an unexpected status or body
};

class LoadRun {
 public:
  explicit LoadRun(int port) : port_(port) {}

  void Start() {
    for (int t = 0; t < kClients; ++t) clients_.emplace_back([this, t] { client(t); });
  }
  void Join() {
    stop_.store(true);
    for (auto& c : clients_) c.join();
  }
  void MarkSignal() { signalled_.store(true); }
  // From now on the clients send without pausing.
  void FullSpeed() { full_speed_.store(true); }

  std::vector<std::string> Acknowledged() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  // Records the outcome of one exchange that expected status and body.
  void Count(const Client::Outcome& o, int status, const std::string& body,
             const std::string& what) {
    std::lock_guard lock(mu_);
    switch (o.kind) {
      case Kind::Answered:
        ++tally_.answered;
        if (signalled_.load()) ++tally_.answered_after_signal;
        if (o.status == 500) ++tally_.duplicates;
        if (o.status == 400) ++tally_.malformed;
        if (o.status != status || (!body.empty() && o.body != body)) {
          tally_.wrong.push_back(what + ": " + std::to_string(o.status) + " " + o.body);
        }
        break;
      case Kind::Unanswered:
        ++tally_.unanswered;
        break;
      case Kind::Broken:
        ++tally_.broken;
        break;
      case Kind::Refused:
        break;
    }
  }
  Tally Result() {
    std::lock_guard lock(mu_);
    return tally_;
  }

 private:
  // One client: new items, re-posts of its own acknowledged codes, probes and
  // malformed bodies, until the server is gone.
  void client(int t) {
    Client c(port_);
    std::vector<std::string> mine;
    for (int i = 0; !stop_.load(); ++i) {
      std::string request, body, what;
      int status;
      std::string code;
      if (i % 16 == 15) {
        request = ProduceRequest("[{\"code\":");
        status = 400;
        body = kBadRequest;
        what = "malformed";
      } else if (i % 4 == 2 && !mine.empty()) {
        code = mine[static_cast<std::size_t>(i) % mine.size()];
        request = ProduceRequest(OneItem(code));
        status = 500;
        body = kServerError;
        what = "duplicate " + code;
        code.clear();
      } else if (i % 4 == 3) {
        request = kProbe;
        status = 200;
        what = "probe";
      } else {
        code = "load-" + std::to_string(t) + "-" + std::to_string(i);
        request = ProduceRequest(OneItem(code));
        status = 201;
        what = "new " + code;
      }
      const auto o = c.RoundTrip(request, 10s);
      if (o.kind == Kind::Refused) break;
      Count(o, status, body, what);
      if (o.kind == Kind::Answered && o.status == 201 && !code.empty()) {
        mine.push_back(code);
        std::lock_guard lock(mu_);
        acked_.push_back(code);
      }
      if (!full_speed_.load()) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> signalled_{false};
  std::atomic<bool> full_speed_{false};
  std::mutex mu_;
  std::vector<std::string> acked_;
  Tally tally_;
  std::vector<std::thread> clients_;
};

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sum of N over the lines "N more request failed lines like the last one
// suppressed".
int Suppressed(const std::string& text) {
  static const std::regex summary(
      R"re(msg="(\d+) more request failed lines like the last one suppressed"\n)re");
  int n = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), summary);
       it != std::sregex_iterator(); ++it) {
    n += std::stoi((*it)[1].str());
  }
  return n;
}

TEST(ShutdownLoadTest, SigtermDuringLoadAnswersWhatArrivedAndLosesNothing) {
  auto s = Server::Start();
  LoadRun run(s->Port());
  run.Start();
  std::this_thread::sleep_for(500ms);

  // Every item acknowledged so far is still there: re-posting it is refused.
  const auto acked = run.Acknowledged();
  ASSERT_FALSE(acked.empty());
  Client sweeper(s->Port());
  for (const auto& code : acked) {
    run.Count(sweeper.RoundTrip(ProduceRequest(OneItem(code)), 10s), 500, kServerError,
              "re-post " + code);
  }

  run.FullSpeed();
  std::this_thread::sleep_for(200ms);
  run.MarkSignal();
  s->Signal(SIGTERM);
  const auto exit = s->WaitExit(8s);
  run.Join();
  ASSERT_TRUE(exit) << "still running after SIGTERM";
  EXPECT_EQ(*exit, 0) << s->Stderr();

  const Tally t = run.Result();
  const std::string out = s->Stdout();
  const std::string err = s->Stderr();
  EXPECT_NE(err.find("starting server shutdown...\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("error shutting down"), std::string::npos) << err;
  EXPECT_EQ(t.broken, 0) << "answers cut short or missing on open connections";
  EXPECT_TRUE(t.wrong.empty()) << t.wrong.size() << " wrong answers, first: " << t.wrong.front();
  // One request-log line per request the server handled: each was answered.
  EXPECT_EQ(Count(out, "\n"), t.answered);
  // Every re-post was refused as a duplicate and every malformed body with
  // 400, each logged once per answer, or, beyond the burst of its cause,
  // counted once in a summary line (written at the latest at shutdown).
  const int duplicateLines = Count(err, "msg=\"request failed: record already exists\"\n");
  EXPECT_LE(duplicateLines, t.duplicates);
  EXPECT_GE(duplicateLines, std::min(t.duplicates, 20)) << "a burst is written in full";
  EXPECT_EQ(duplicateLines + Count(err, "msg=\"request failed: json: ") + Suppressed(err),
            t.duplicates + t.malformed)
      << err;
  EXPECT_GE(t.duplicates, static_cast<int>(acked.size()));

  RecordProperty("answered", t.answered);
  RecordProperty("answered_after_sigterm", t.answered_after_signal);
  RecordProperty("closed_unanswered", t.unanswered);
  RecordProperty("acknowledged_rechecked", static_cast<int>(acked.size()));
  std::cout << kClients << " clients: " << t.answered << " requests answered ("
            << t.answered_after_signal << " after SIGTERM), " << t.unanswered
            << " connections closed before an answer, " << acked.size()
            << " acknowledged items re-posted and refused\n";
}

}  // namespace
}  // namespace catalogue::e2e::shutdown_load_test

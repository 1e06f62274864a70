// Soak load client for bench/soak.sh: a mixed load against a running server,
// then the checks that decide whether the soak passed.
//
//   soak_client PORT PID SECONDS [CLIENTS [MAX_ITEMS]]
//
// First half: probes, new items (at most MAX_ITEMS), re-posts of
// acknowledged codes and malformed bodies. Second half: everything but new items, so the catalogue
// stops growing and the server's RSS must stay flat. Meanwhile two slow clients trickle a request
// header and a request body; both must be cut off at the 60 s read timeout (the body one answered
// 400). At the end every acknowledged code is re-posted and must be refused as a duplicate. Prints
// RSS samples and a summary; exits 1 when any check fails.
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_load.h"

using namespace catalogue;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using Kind = Client::Outcome::Kind;

const std::string kBadRequest = "{\"message\":\"Bad Request\"}\n";
const std::string kServerError = "{\"message\":\"Internal Server Error\"}\n";

// Malformed bodies, each answered 400.
const std::vector<std::string> kMalformed = {
    "",
    "[{\"code\":",
    "{\"code\":\"a\"}",
    "[] trailing",
    "[{\"code\":7,\"name\":\"n\",\"price\":{\"amount\":1,\"currency\":\"USD\"}}]",
    "\"just a string\"",
};

struct Stats {
  std::atomic<long> answered{0}, wrong{0}, failed{0}, created{0}, duplicates{0}, malformed{0},
      probes{0};
};

class Soak {
 public:
  Soak(int port, Clock::time_point mixedUntil, Clock::time_point until, long maxItems)
      : port_(port), mixed_until_(mixedUntil), until_(until), max_items_(maxItems) {}

  void Client(int id) {
    e2e::Client c(port_);
    std::vector<std::string> mine;
    for (long i = 0; Clock::now() < until_; ++i) {
      const bool mixed = Clock::now() < mixed_until_;
      const int slot = static_cast<int>(i % 8);
      std::string request, body, code;
      int status = 200;
      std::atomic<long>* counter = &stats_.probes;
      if (slot < 2 && mixed && stats_.created.load() < max_items_) {
        code = fmt::format("soak-{}-{}", id, i);
        request = e2e::ProduceRequest(e2e::OneItem(code));
        status = 201;
        counter = &stats_.created;
      } else if (slot < 5 && !mine.empty()) {
        request =
            e2e::ProduceRequest(e2e::OneItem(mine[static_cast<std::size_t>(i) % mine.size()]));
        status = 500;
        body = kServerError;
        counter = &stats_.duplicates;
      } else if (slot < 7) {
        request = e2e::ProduceRequest(kMalformed[static_cast<std::size_t>(i) % kMalformed.size()]);
        status = 400;
        body = kBadRequest;
        counter = &stats_.malformed;
      } else {
        request = i % 16 == 7 ? "GET /ready HTTP/1.1\r\nHost: soak\r\n\r\n"
                              : "GET /health HTTP/1.1\r\nHost: soak\r\n\r\n";
      }
      const auto o = c.RoundTrip(request, 10s);
      if (o.kind == Kind::Refused) {
        ++stats_.failed;
        std::this_thread::sleep_for(100ms);  // the server is gone; the sampler reports it
        continue;
      }
      if (!check(o, status, body)) continue;
      ++*counter;
      if (status == 201) {
        mine.push_back(code);
        std::lock_guard lock(mu_);
        acked_.push_back(code);
      }
    }
  }

  // Re-posts every acknowledged code from threads sharing the list; each
  // must be refused as already stored.
  long Recheck(int threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<long> missing{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        e2e::Client c(port_);
        for (std::size_t k; (k = next++) < acked_.size();) {
          const auto o = c.RoundTrip(e2e::ProduceRequest(e2e::OneItem(acked_[k])), 10s);
          if (!check(o, 500, kServerError)) ++missing;
        }
      });
    }
    for (auto& t : pool) t.join();
    return missing.load();
  }

  std::size_t Acknowledged() const { return acked_.size(); }
  const Stats& Counts() const { return stats_; }

 private:
  bool check(const Client::Outcome& o, int status, const std::string& body) {
    if (o.kind != Kind::Answered) {
      if (++stats_.failed <= 5) fmt::print(stderr, "soak: no answer (kind {})\n", int(o.kind));
      return false;
    }
    ++stats_.answered;
    if (o.status != status || (!body.empty() && o.body != body)) {
      if (++stats_.wrong <= 5) {
        fmt::print(stderr, "soak: expected {}, got {} {}\n", status, o.status, o.body);
      }
      return false;
    }
    return true;
  }

  int port_;
  Clock::time_point mixed_until_, until_;
  long max_items_;
  Stats stats_;
  std::mutex mu_;
  std::vector<std::string> acked_;
};

// Sends head one byte per second (then filler bytes) and never finishes, or
// with header false sends head at once and trickles the body; returns how
// long the server took to end the connection, and what it answered.
std::pair<double, std::string> Trickle(int port, const std::string& head, bool header) {
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto c = e2e::Connection::Open(port);
  if (!c) return {-1, "no connection"};
  if (!header) {
    // The header ends 10 s in, so the answer's write deadline (60 s after
    // the header) falls after the read deadline (60 s after the start).
    if (!c->Send(head.substr(0, head.size() - 3))) return {-1, "send failed"};
    std::this_thread::sleep_for(10s);
    if (!c->Send(head.substr(head.size() - 3))) return {-1, "send failed"};
  }
  for (std::size_t i = 0; Clock::now() - start < 120s; ++i) {
    const char byte = header && i < head.size() ? head[i] : 'a';
    if (send(c->Fd(), &byte, 1, MSG_NOSIGNAL) != 1) return {elapsed(), ""};
    std::string got = c->ReadRaw(1s);
    if (!got.empty() || c->Closed(0ms)) return {elapsed(), got.substr(0, 12)};
  }
  return {elapsed(), "not cut off"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: soak_client PORT PID SECONDS [CLIENTS [MAX_ITEMS]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const pid_t pid = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int clients = argc > 4 ? std::atoi(argv[4]) : 8;
  const long maxItems = argc > 5 ? std::atol(argv[5]) : 300000;
  const auto start = Clock::now();
  const auto mixedUntil = start + std::chrono::seconds(seconds / 2);
  const auto until = start + std::chrono::seconds(seconds);

  bool ok = true;
  std::thread slowHeaderClient, slowBodyClient;
  std::pair<double, std::string> slowHeader, slowBody;
  if (seconds >= 70) {
    slowHeaderClient = std::thread([&] {
      slowHeader = Trickle(port, "GET /health HTTP/1.1\r\nHost: soak\r\nX-Slow: ", true);
    });
    slowBodyClient = std::thread([&] {
      slowBody = Trickle(
          port, "POST /v1/produce HTTP/1.1\r\nHost: soak\r\nContent-Length: 1000\r\n\r\n[", false);
    });
  }

  Soak soak(port, mixedUntil, until, maxItems);
  std::vector<std::thread> pool;
  for (int i = 0; i < clients; ++i) pool.emplace_back([&soak, i] { soak.Client(i); });

  // RSS once a second; the flat-phase figures are taken a few seconds into
  // the second half, once the catalogue has stopped growing, and at the end.
  const auto flatFrom = mixedUntil + std::chrono::seconds(std::min(10, seconds / 10));
  long rssStart = e2e::RssKiB(pid).value_or(-1), rssMixedEnd = -1, rssFlatStart = -1, rssEnd = -1;
  long rssFlatPeak = 0;
  for (int tick = 1; Clock::now() < until; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::seconds(tick));
    const long rss = e2e::RssKiB(pid).value_or(-1);
    if (rss < 0) {
      fmt::print("soak: the server is gone\n");
      ok = false;
      break;
    }
    if (tick % 10 == 0) fmt::print("t={}s rss={}KiB\n", tick, rss);
    const auto now = Clock::now();
    if (now < mixedUntil) rssMixedEnd = rss;
    if (now >= flatFrom && rssFlatStart < 0) rssFlatStart = rss;
    if (now >= flatFrom) rssFlatPeak = std::max(rssFlatPeak, rss);
    rssEnd = rss;
  }
  for (auto& t : pool) t.join();

  const long missing = soak.Recheck(clients);
  for (auto* t : {&slowHeaderClient, &slowBodyClient}) {
    if (t->joinable()) t->join();
  }
  const Stats& s = soak.Counts();

  fmt::print(
      "answered {} (created {}, duplicates {}, malformed {}, probes {}); wrong {}; "
      "unanswered {}\n",
      s.answered.load(), s.created.load(), s.duplicates.load(), s.malformed.load(), s.probes.load(),
      s.wrong.load(), s.failed.load());
  fmt::print("acknowledged {}, missing on re-post {}\n", soak.Acknowledged(), missing);
  fmt::print("RSS KiB: start {}, end of mixed half {}, flat half {} -> {} (peak {})\n", rssStart,
             rssMixedEnd, rssFlatStart, rssEnd, rssFlatPeak);
  if (s.wrong != 0 || s.failed != 0 || missing != 0) ok = false;
  // Duplicates and malformed bodies hold nothing once answered: allow 5% or
  // 4 MiB of drift, whichever is more.
  if (rssFlatStart > 0 && rssFlatPeak - rssFlatStart > std::max(4096L, rssFlatStart / 20)) {
    fmt::print("soak: RSS grew while only duplicates and malformed bodies were sent\n");
    ok = false;
  }
  if (seconds >= 70) {
    fmt::print("slow header cut after {:.1f}s ({}); slow body cut after {:.1f}s ({})\n",
               slowHeader.first, slowHeader.second.empty() ? "no answer" : slowHeader.second,
               slowBody.first, slowBody.second);
    // Cut at the 60 s read timeout: no answer for a header, 400 for a body.
    if (slowHeader.first < 59 || slowHeader.first > 63 || !slowHeader.second.empty()) ok = false;
    if (slowBody.first < 59 || slowBody.first > 63 || !slowBody.second.starts_with("HTTP/1.1 400"))
      ok = false;
  }
  fmt::print("{}\n", ok ? "soak: PASS" : "soak: FAIL");
  return ok ? 0 : 1;
}

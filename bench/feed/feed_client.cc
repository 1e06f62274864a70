// Load client of the change feed for bench/feed.sh:
//
//   feed_client PORT PID WATCHERS RATE SECONDS [BATCH [THREADS]]
//
// Opens WATCHERS streams of GET /v1/events, then posts RATE new items a
// second for SECONDS in batches of BATCH (default 10) over a few
// connections, each batch paced on its own schedule. Every watcher must get
// every item's event, once, with consecutive ids. The delay of an event is
// the time from the 201 of its batch (as the poster read it) to the moment a
// watcher read it; an event read before its 201 counts as 0. Prints the
// delays' percentiles over all watchers and the server's CPU time (from
// /proc/PID/stat) per change and per event delivered. Exits 1 when a watcher
// missed or repeated an event.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

using namespace catalogue;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Delays in buckets of 10 us up to 2 s, the rest in the last.
class Histogram {
 public:
  static constexpr std::int64_t kBucket = 10'000;  // ns
  static constexpr std::size_t kBuckets = 200'000;
  Histogram() : counts_(kBuckets + 1, 0) {}
  void Add(std::int64_t ns) {
    const std::size_t b = ns <= 0 ? 0 : std::min<std::size_t>(ns / kBucket, kBuckets);
    ++counts_[b];
    ++total_;
  }
  void Merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }
  // The delay in ms below which the fraction q of the samples lie.
  double Quantile(double q) const {
    const auto want = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > want) return static_cast<double>((i + 1) * kBucket) / 1e6;
    }
    return static_cast<double>(kBuckets * kBucket) / 1e6;
  }
  std::uint64_t Total() const { return total_; }

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
};

// When each batch's 201 was read, in ns of the steady clock (0: not yet).
std::vector<std::atomic<std::int64_t>>* answered = nullptr;
int batchSize = 10;

// One watcher: reads its stream and checks the ids, on one io_context.
class Watcher {
 public:
  Watcher(asio::io_context& io, Histogram& delays) : socket_(io), delays_(delays) {}

  void Open(int port) {
    socket_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    const std::string req = "GET /v1/events HTTP/1.1\r\nHost: bench\r\n\r\n";
    asio::write(socket_, asio::buffer(req));
    asio::streambuf head;
    const std::size_t n = asio::read_until(socket_, head, "\r\n\r\n");
    std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    if (!text.starts_with("HTTP/1.1 200")) throw std::runtime_error("stream refused: " + text);
    head.consume(n);
    pending_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  }

  void Read() {
    Scan();
    socket_.async_read_some(asio::buffer(buf_),
                            [this](boost::system::error_code ec, std::size_t n) {
                              if (ec) {
                                closed_ = true;
                                return;
                              }
                              pending_.append(buf_.data(), n);
                              Read();
                            });
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Read by the main thread while the loop runs.
  std::atomic<std::uint64_t> events = 0;
  std::atomic<std::uint64_t> gaps = 0;
  std::atomic<bool> closed_ = false;

 private:
  // Takes whole frames off pending_: "id: N" and the item's number in its
  // code "b-S" (chunk-size lines between frames are passed over).
  void Scan() {
    const std::int64_t now = Now();
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = pending_.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::string_view frame = std::string_view(pending_).substr(at, end - at);
      at = end + 2;
      const std::size_t id = frame.find("id: ");
      const std::size_t code = frame.find("\"b-");
      if (id == std::string_view::npos || code == std::string_view::npos) continue;
      std::uint64_t n = 0;
      std::from_chars(frame.data() + id + 4, frame.data() + frame.size(), n);
      std::uint64_t item = 0;
      std::from_chars(frame.data() + code + 3, frame.data() + frame.size(), item);
      if (last_ != 0 && n != last_ + 1) gaps.fetch_add(1, std::memory_order_relaxed);
      last_ = n;
      events.fetch_add(1, std::memory_order_relaxed);
      const std::size_t batch = (item - 1) / static_cast<std::size_t>(batchSize);
      const std::int64_t t = batch < answered->size() ? (*answered)[batch].load() : 0;
      delays_.Add(t == 0 ? 0 : now - t);
    }
    pending_.erase(0, at);
  }

  tcp::socket socket_;
  Histogram& delays_;
  std::array<char, 65536> buf_;
  std::string pending_;
  std::uint64_t last_ = 0;
};

// utime + stime of the process, in seconds.
double CPUSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string BatchBody(std::uint64_t first, int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) body += ',';
    body += fmt::format(
        R"({{"code":"b-{}","name":"Bench item","price":{{"amount":{},"currency":"USD"}}}})",
        first + static_cast<std::uint64_t>(i), i);
  }
  return body + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fmt::print(stderr, "usage: feed_client PORT PID WATCHERS RATE SECONDS [BATCH [THREADS]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const int watchers = std::atoi(argv[3]);
  const int rate = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  batchSize = argc > 6 ? std::atoi(argv[6]) : 10;
  const int threads = argc > 7 ? std::atoi(argv[7]) : 4;
  const int batches = rate * seconds / batchSize;
  std::vector<std::atomic<std::int64_t>> times(static_cast<std::size_t>(batches));
  answered = &times;

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Histogram> delays(static_cast<std::size_t>(threads));
  std::vector<std::unique_ptr<Watcher>> all;
  for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>());
  for (int w = 0; w < watchers; ++w) {
    const auto t = static_cast<std::size_t>(w % threads);
    all.push_back(std::make_unique<Watcher>(*contexts[t], delays[t]));
    all.back()->Open(port);
  }
  for (auto& w : all) w->Read();
  std::vector<std::thread> loops;
  for (auto& io : contexts) loops.emplace_back([&io] { io->run(); });

  // Posters: each takes every k-th batch and sends it at its time.
  constexpr int kPosters = 8;
  std::atomic<int> failed = 0;
  const double cpuBefore = CPUSeconds(pid);
  const auto start = Clock::now() + 100ms;
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL * batchSize / rate);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      auto conn = e2e::Connection::Open(port);
      if (!conn) {
        ++failed;
        return;
      }
      for (int b = p; b < batches; b += kPosters) {
        std::this_thread::sleep_until(start + interval * b);
        const std::string body = BatchBody(
            static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(batchSize) + 1, batchSize);
        const std::string req = fmt::format(
            "POST /v1/produce HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\n\r\n{}",
            body.size(), body);
        std::optional<e2e::Response> r;
        if (conn->Send(req)) r = conn->Read(5s);
        times[static_cast<std::size_t>(b)].store(Now());
        if (!r || r->status != 201) ++failed;
      }
    });
  }
  for (std::thread& t : posters) t.join();
  const auto posted = Clock::now();
  // Every watcher has every event within 10 s, or the check fails below.
  const std::uint64_t want =
      static_cast<std::uint64_t>(batches) * static_cast<std::uint64_t>(batchSize);
  while (Clock::now() - posted < 10s) {
    bool done = true;
    for (auto& w : all) done = done && (w->events >= want || w->closed_);
    if (done) break;
    std::this_thread::sleep_for(10ms);
  }
  const double cpuAfter = CPUSeconds(pid);
  for (auto& io : contexts) io->stop();
  for (std::thread& t : loops) t.join();

  Histogram merged;
  for (const Histogram& h : delays) merged.Merge(h);
  int short_ = 0;
  int gapped = 0;
  for (auto& w : all) {
    if (w->events != want) ++short_;
    if (w->gaps != 0) ++gapped;
  }
  const double elapsed = std::chrono::duration<double>(posted - start).count();
  const double cpu = cpuAfter - cpuBefore;
  fmt::print("watchers {} changes {} in {:.2f}s ({:.0f}/s), failed posts {}\n", watchers, want,
             elapsed, static_cast<double>(want) / elapsed, failed.load());
  fmt::print("events delivered {} of {}; watchers short {} with gaps {}\n", merged.Total(),
             want * static_cast<std::uint64_t>(watchers), short_, gapped);
  if (watchers > 0) {
    fmt::print("delay 201->event ms: p50 {:.2f} p90 {:.2f} p99 {:.2f} p99.9 {:.2f} max {:.2f}\n",
               merged.Quantile(0.5), merged.Quantile(0.9), merged.Quantile(0.99),
               merged.Quantile(0.999), merged.Quantile(1.0));
  }
  fmt::print("server cpu {:.2f}s: {:.1f} us per change", cpu,
             cpu * 1e6 / static_cast<double>(want));
  if (watchers > 0) {
    fmt::print(", {:.0f} ns per event delivered",
               cpu * 1e9 / static_cast<double>(want * static_cast<std::uint64_t>(watchers)));
  }
  fmt::print("\n");
  for (auto& w : all) w->Close();
  return (failed.load() == 0 && short_ == 0 && gapped == 0) ? 0 : 1;
}

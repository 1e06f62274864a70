// An in-process server core on a free port, and an echoing handler, for the
// server tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/http/message.h"
#include "internal/http/server.h"
#include "tests/e2e/harness.h"

namespace catalogue::http::testing {

// Serves handler on a thread of its own until the destructor shuts it down;
// the bodies that streams picks are streamed (HTTPServer::SetBodyStreaming).
class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerOptions options = {},
                         std::shared_ptr<workers::Pool> workers = nullptr,
                         ServerObserver* observer = nullptr, BodyStreaming streams = nullptr)
      : core_(std::make_unique<HTTPServer>(std::move(options), std::move(workers))) {
    core_->SetHandler(std::move(handler));
    core_->SetObserver(observer);
    core_->SetBodyStreaming(std::move(streams));
    auto st = core_->Listen(0);
    EXPECT_TRUE(st) << st.error();
    serving_ = std::thread([this] { result_ = core_->Serve(); });
  }

  ~RunningServer() {
    (void)core_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
  }

  int Port() const { return core_->Port(); }
  HTTPServer& Core() { return *core_; }

  // Waits for Serve to return and gives its result.
  errors::Status ServeResult() {
    if (serving_.joinable()) serving_.join();
    return *result_;
  }

 private:
  std::unique_ptr<HTTPServer> core_;
  std::thread serving_;
  std::optional<errors::Status> result_;
};

// Counts what the server core reports.
struct CountingObserver final : ServerObserver {
  void ConnectionOpened() override { ++opened; }
  void ConnectionClosed() override { ++closed; }
  void RequestStarted() override { ++started; }
  void BodyRead(std::size_t n) override { body_bytes += n; }
  void RequestEnded() override { ++ended; }

  std::atomic<int> opened{0}, closed{0}, started{0}, ended{0};
  std::atomic<std::size_t> body_bytes{0};
};

// Answers with the request body (status 0, so the server sends 200), and
// what the server made of the request in X-Echo-* headers.
inline boost::asio::awaitable<Response> Echo(Request& r) {
  Response res;
  auto& h = res.header;
  h.set("X-Echo-Method", r.method);
  h.set("X-Echo-Target", r.target);
  h.set("X-Echo-Path-And-Query", r.path_and_query);
  h.set("X-Echo-Raw-Path", r.raw_path);
  h.set("X-Echo-Path", r.path);
  h.set("X-Echo-Host", r.host);
  h.set("X-Echo-Version", std::to_string(r.version));
  h.set("X-Echo-Remote", r.remote_addr);
  h.set("X-Echo-Peer", r.peer_ip);
  h.set("X-Echo-Body-Error", r.body_error ? r.body_error->Message() : "none");
  res.body = r.body;
  co_return res;
}

// Sends raw and reads one answer.
inline std::optional<e2e::Response> Exchange(e2e::Connection& c, const std::string& raw) {
  if (!c.Send(raw)) return std::nullopt;
  return c.Read();
}

// A GET of target with a Host header.
inline std::string GetRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// True when the server closes the connection without sending anything.
inline bool ClosedUnanswered(e2e::Connection& c) {
  return c.ReadRaw(std::chrono::seconds(5)).empty() && c.Closed(std::chrono::milliseconds(0));
}

}  // namespace catalogue::http::testing

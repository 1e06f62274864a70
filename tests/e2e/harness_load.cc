/*
 * Puts load on a server from the client's side and measures its effect. StreamSender and Client
 * both write through SendAll, which counts bytes as the kernel accepts them. Client::RoundTrip
 * connects if needed, sends, then reads the head and a body of Content-Length bytes, with buf_
 * holding what was received but not yet consumed. Its failures after connecting go through
 * disconnect, so the next call starts on a new connection.
 */
#include "tests/e2e/harness_load.h"

#include "tests/e2e/harness.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace catalogue::e2e {

namespace {

bool SendAll(int fd, std::string_view data, std::atomic<std::size_t>& sent) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<long> RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:    1234 kB", substr drops the six-character label, and stol skips the blanks and
    // stops before the unit, giving 1234.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

long RaiseOpenFileLimit(long want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < static_cast<rlim_t>(want)) {
    // With a soft limit of 1024, a hard limit of 4096 and want 8192, this asks for 4096. The limit
    // is read again below, so the result is right even if setting it failed.
    limit.rlim_cur = std::min(limit.rlim_max, static_cast<rlim_t>(want));
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

// The thread starts in the initialiser and uses sent_ and complete_, so thread_ must stay the last
// member declared. The descriptor is only borrowed and must stay open until Join returns.
StreamSender::StreamSender(int fd, std::string head, Next next)
    : thread_([this, fd, head = std::move(head), next = std::move(next)] {
        if (!SendAll(fd, head, sent_)) return;
        while (auto piece = next()) {
          if (!SendAll(fd, *piece, sent_)) return;
        }
        complete_ = true;
      }) {}

StreamSender::~StreamSender() { Join(); }

bool StreamSender::Join() {
  if (thread_.joinable()) thread_.join();
  // complete_ is a plain bool: reading it is sound only after the join.
  return complete_;
}

}  // namespace catalogue::e2e

namespace catalogue::e2e {

Client::Client(int port) : port_(port) {}
// Defined here because the header only declares Connection, and deleting conn_ needs the complete
// type.
Client::~Client() = default;

void Client::disconnect() {
  conn_.reset();
  // Leftover bytes of the old connection must not be taken for the start of the next answer.
  buf_.clear();
}

bool Client::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  char chunk[16384];
  while (buf_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_->Fd(), POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = recv(conn_->Fd(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

namespace {

Client::Outcome Failed(Client::Outcome::Kind kind) {
  Client::Outcome out;
  out.kind = kind;
  return out;
}

}  // namespace

Client::Outcome Client::RoundTrip(std::string_view request, std::chrono::milliseconds timeout) {
  using Kind = Outcome::Kind;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Outcome out;
  if (!conn_) {
    conn_ = Connection::Open(port_);
    if (!conn_) return Failed(Kind::Refused);
  }
  std::atomic<std::size_t> sent{0};
  if (!SendAll(conn_->Fd(), request, sent)) {
    // The server closed first; anything it still had to say is in the buffer.
    const bool said = fill(1, std::chrono::steady_clock::now());
    disconnect();
    return Failed(said ? Kind::Broken : Kind::Unanswered);
  }
  std::size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(buf_.size() + 1, deadline)) {
      // Worked out before disconnect empties buf_. No bytes with time remaining is taken as a
      // close by the server, not a timeout.
      const bool silent = buf_.empty() && std::chrono::steady_clock::now() < deadline;
      disconnect();
      return Failed(silent ? Kind::Unanswered : Kind::Broken);
    }
  }
  // Keeps the last header line's CRLF, so the search for the end of each line below succeeds.
  const std::string head = buf_.substr(0, headEnd + 2);
  if (sscanf(head.c_str(), "HTTP/1.%*d %d", &out.status) != 1) {
    disconnect();
    return Failed(Kind::Broken);
  }
  // An answer without Content-Length is taken to have no body.
  std::size_t length = 0;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    at = end + 2;
    for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
    if (line.starts_with("connection:") && line.find("close") != std::string::npos) {
      out.close = true;
    }
  }
  if (!fill(headEnd + 4 + length, deadline)) {
    disconnect();
    return Failed(Kind::Broken);
  }
  out.body = buf_.substr(headEnd + 4, length);
  // Removes just this answer; bytes read beyond it stay for the next call.
  buf_.erase(0, headEnd + 4 + length);
  out.kind = Kind::Answered;
  if (out.close) disconnect();
  return out;
}

std::string ProduceRequest(std::string_view body) {
  return fmt::format(
      "POST /v1/produce HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

std::string OneItem(std::string_view code) {
  // Doubled braces come out as single ones. The code is inserted unescaped, so it must not contain
  // quotes or backslashes that would break the JSON.
  return fmt::format(
      R"([{{"code":"{}","name":"Load item","price":{{"amount":125,"currency":"USD"}}}}])", code);
}

}  // namespace catalogue::e2e

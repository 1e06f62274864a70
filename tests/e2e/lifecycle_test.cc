// The process lifecycle through the real binary: graceful shutdown on SIGINT
// and SIGTERM, the 5-second deadline, signals during shutdown, and a server
// that cannot listen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace catalogue::e2e::lifecycle_test {
namespace {

const std::string kDated = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Dated(const std::string& line, const std::string& message) {
  return std::regex_match(line, std::regex(kDated + R"((.*))")) && line.substr(20) == message;
}

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A request whose body has only partly arrived: the server is still reading
// it when the signal comes.
std::unique_ptr<Connection> OpenUnfinishedRequest(int port) {
  auto c = Connection::Open(port);
  if (!c) return nullptr;
  const std::string head =
      "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789";
  if (!c->Send(head)) return nullptr;
  // Give the server time to take the request in.
  std::this_thread::sleep_for(300ms);
  return c;
}

TEST(LifecycleTest, SignalWhileIdleEndsWithStatusZeroAtOnce) {
  const struct {
    const char* name;
    int sig;
    bool keep_alive_connection;
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGTERM with an idle keep-alive connection", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::Start();
    std::unique_ptr<Connection> idle;
    if (c.keep_alive_connection) {
      idle = Connection::Open(s->Port());
      ASSERT_TRUE(idle && idle->Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      auto r = idle->Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_EQ(Request(s->Port(), "GET", "/health").value_or(Response{}).status, 200);
    }
    s->Signal(c.sig);
    // Nothing is open, so no waiting for the deadline.
    EXPECT_EQ(s->WaitExit(2s), 0);
    if (idle) {
      EXPECT_TRUE(idle->Closed(1s));
    }
    // The start line and the shutdown line, nothing else: the server-closed
    // error that ends Run is never written.
    const auto lines = Lines(s->Stderr());
    ASSERT_EQ(lines.size(), 2u) << s->Stderr();
    EXPECT_NE(lines[0].find("starting server on port: " + std::to_string(s->Port())),
              std::string::npos);
    EXPECT_TRUE(Dated(lines[1], "starting server shutdown...")) << lines[1];
  }
}

// A request still arriving holds the shutdown until the deadline; further
// signals during the shutdown neither shorten nor stop it.
TEST(LifecycleTest, RequestStillArrivingAtTheDeadlineEndsWithStatusOne) {
  const struct {
    const char* name;
    std::vector<int> later;  // signals sent during the shutdown
  } cases[] = {
      {"one signal", {}},
      {"second SIGINT and a SIGTERM during shutdown", {SIGINT, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::Start();
    auto conn = OpenUnfinishedRequest(s->Port());
    ASSERT_TRUE(conn);
    s->Signal(SIGINT);
    ASSERT_TRUE(s->WaitForStderr("starting server shutdown...", 2s)) << s->Stderr();
    std::this_thread::sleep_for(500ms);
    for (int sig : c.later) s->Signal(sig);
    // Still waiting for the request well into the deadline.
    EXPECT_EQ(s->WaitExit(3500ms), std::nullopt);
    EXPECT_EQ(s->WaitExit(5s), 1);
    const auto lines = Lines(s->Stderr());
    ASSERT_EQ(lines.size(), 3u) << s->Stderr();
    EXPECT_TRUE(Dated(lines[1], "starting server shutdown...")) << lines[1];
    EXPECT_TRUE(Dated(lines[2], "error shutting down http server: context deadline exceeded"))
        << lines[2];
  }
}

TEST(LifecycleTest, SignalDuringARequestThatFinishesInTimeEndsWithStatusZero) {
  auto s = Server::Start();
  auto c = OpenUnfinishedRequest(s->Port());
  ASSERT_TRUE(c);
  s->Signal(SIGTERM);
  ASSERT_TRUE(s->WaitForStderr("starting server shutdown...", 2s)) << s->Stderr();
  EXPECT_EQ(s->WaitExit(500ms), std::nullopt);
  // The rest of the body: the request completes and gets its answer.
  ASSERT_TRUE(c->Send(std::string(90, 'x')));
  auto r = c->Read(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(s->WaitExit(5s), 0);
  EXPECT_EQ(Lines(s->Stderr()).size(), 2u) << s->Stderr();
}

// A listening socket of our own on all interfaces, holding its port.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int candidate = FreePort();
      addr.sin6_port = htons(static_cast<uint16_t>(candidate));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port_ = candidate;
    }
    if (port_ != 0 && ::listen(fd_, 16) != 0) port_ = 0;
  }
  ~PortHolder() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LifecycleTest, ServerThatCannotListenEndsWithStatusOne) {
  PortHolder held;
  ASSERT_NE(held.Port(), 0);
  const struct {
    const char* name;
    std::string port;
    std::string reason;  // part of the listener's reason, when fixed
  } cases[] = {
      {"port in use", std::to_string(held.Port()), "address already in use"},
      {"port beyond 65535", "70000", ""},
      {"negative port", "-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.env = {{"APIPORT", c.port}};
    o.wait_ready = false;
    auto s = Server::Start(o);
    EXPECT_EQ(s->WaitExit(10s), 1);
    // The start line comes first, then the reason.
    const auto lines = Lines(s->Stderr());
    ASSERT_EQ(lines.size(), 2u) << s->Stderr();
    EXPECT_NE(lines[0].find("starting server on port: " + c.port), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kDated + "error starting server: .+")))
        << lines[1];
    EXPECT_NE(Lower(lines[1]).find(c.reason), std::string::npos) << lines[1];
  }
}

// Another process listening on the server's port is not taken for the server:
// Start waits until the server itself listens or has ended, as this one ends,
// unable to bind. (When the harness chose the port, it then starts again on
// another.)
TEST(LifecycleTest, StartDoesNotTakeAnotherListenerOnThePortForTheServer) {
  PortHolder held;
  ASSERT_NE(held.Port(), 0);
  ServerOptions o;
  o.env = {{"APIPORT", std::to_string(held.Port())}};
  auto s = Server::Start(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WaitExit(0ms), 1) << "Start returned while the server could still be starting";
  EXPECT_NE(Lower(s->Stderr()).find("address already in use"), std::string::npos) << s->Stderr();
}

}  // namespace
}  // namespace catalogue::e2e::lifecycle_test
